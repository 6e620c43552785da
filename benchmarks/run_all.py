"""Runs every benchmark (bench_*.py) one after another and writes RESULTS.md with one PNG chart per area.

    python benchmarks/run_all.py            # all areas
    python benchmarks/run_all.py subset     # only the benchmarks whose file name contains "subset",
                                            # their sections replaced in RESULTS.md, the rest kept
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import RESULTS_DIR, machine, table  # noqa: E402


def chart(area: str, result: dict) -> str | None:
    """A bar chart of the speed-up column (quorix over the peer), if the table has one."""
    headers, rows = result["headers"], result["rows"]
    ratio_columns = [i for i, h in enumerate(headers) if h.startswith("speed-up") or h.startswith("x faster")]
    if not ratio_columns:
        return None
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    column = ratio_columns[0]
    labels = [" / ".join(str(v) for v in row[:column] if not isinstance(v, float))[:60] for row in rows]
    values = [row[column] if isinstance(row[column], (int, float)) else 0 for row in rows]
    fig, axis = plt.subplots(figsize=(9, 0.35 * len(rows) + 1.2))
    axis.barh(range(len(rows)), values, color=["tab:green" if v >= 1 else "tab:red" for v in values])
    axis.axvline(1.0, color="black", linewidth=0.8)
    axis.set_yticks(range(len(rows)), labels, fontsize=7)
    axis.invert_yaxis()
    axis.set_xlabel(headers[column])
    axis.set_title(result["title"], fontsize=9)
    fig.tight_layout()
    name = f"{area}.png"
    fig.savefig(HERE / name, dpi=100)
    plt.close(fig)
    return name


def main() -> None:
    wanted = sys.argv[1:]
    scripts = sorted(p for p in HERE.glob("bench_*.py") if not wanted or any(w in p.name for w in wanted))
    for script in scripts:
        print(f"=== {script.name}", flush=True)
        start = time.perf_counter()
        result = subprocess.run([sys.executable, str(script)], cwd=HERE)
        print(f"=== {script.name}: exit {result.returncode} after {time.perf_counter() - start:.0f} s", flush=True)

    sections = {}
    for path in sorted(RESULTS_DIR.glob("*.json")):
        result = json.loads(path.read_text())
        if wanted and not any(w in path.stem for w in wanted):
            continue
        picture = chart(path.stem, result)
        section = f"## {result['title']}\n\n{table(result['headers'], result['rows'])}\n"
        if result.get("notes"):
            section += f"\n{result['notes']}\n"
        if picture:
            section += f"\n![{path.stem}]({picture})\n"
        sections[result["title"]] = section
    facts = machine()
    header = ("# Benchmark results\n\nMeasured by `make bench` on one machine in one run: quorix against the tool a user "
              "would otherwise call, same inputs, medians of several runs. Only ratios measured together mean much "
              "on a shared machine.\n\n" + "\n".join(f"- {k}: {v}" for k, v in facts.items()) + "\n\n")
    results = HERE / "RESULTS.md"
    if wanted and results.exists():
        # A partial run replaces its own sections and keeps every other area's as it was.
        text = results.read_text()
        header, *kept = text.split("\n## ")
        header += "\n"
        kept = {part.split("\n", 1)[0]: "## " + part for part in kept}
        for title in sections:
            kept[title] = sections[title]
        sections = {title: part if part.endswith("\n") else part + "\n" for title, part in kept.items()}
    results.write_text(header + "\n".join(part.rstrip("\n") + "\n" for part in sections.values()))
    print(f"wrote {HERE / 'RESULTS.md'}")


if __name__ == "__main__":
    main()
