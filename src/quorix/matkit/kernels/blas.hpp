// quorix/matkit/kernels/blas.hpp: the single-precision BLAS routines bound from SciPy's published table
// when matkit loads (every argument by address, column-major, as the Fortran interface has it).
#pragma once

namespace quorix::matkit {

using sgemm_function = void(char* transa, char* transb, int* m, int* n, int* k, float* alpha, float* a, int* lda,
                            float* b, int* ldb, float* beta, float* c, int* ldc);
using sgemv_function = void(char* trans, int* m, int* n, float* alpha, float* a, int* lda, float* x, int* incx,
                            float* beta, float* y, int* incy);

// Set once at load, before any function of the module can run; read-only afterwards.
inline sgemm_function* blas_sgemm = nullptr;
inline sgemv_function* blas_sgemv = nullptr;

}  // namespace quorix::matkit
