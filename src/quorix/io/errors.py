"""The one exception of quorix's readers."""


class H5adError(ValueError):
    """A file that cannot be read as .h5ad. The message is one line: the file, the element's path
    in it and the reason."""
