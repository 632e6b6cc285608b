// The BLAS and LAPACK operations on tiles, from an optimised library loaded
// for the tiles alone when the machine has one (Debian's OpenBLAS with 64-bit
// integers, OpenMP build, found at build time), else from the BLAS and LAPACK
// that R uses. R's own BLAS is never replaced: the library is
// opened privately, its symbols bound to itself, and only the tile operations
// call it, each call on one thread, the threads staying the package's.
// The environment variable TAVO_TILE_BLAS=R, read once, keeps the tiles on
// R's BLAS. Column-major, as BLAS; the LAPACK calls return LAPACK's info.
#ifndef TAVO_TILE_KERNELS_H
#define TAVO_TILE_KERNELS_H

namespace tavo {
namespace tile {

// Loads the library on first use; call on the main thread before a team
// of threads calls the operations.
void prepare();

void gemm(char transa, char transb, int m, int n, int k, double alpha, const double* a, int lda,
          const double* b, int ldb, double beta, double* c, int ldc);
void syrk(char uplo, char trans, int n, int k, double alpha, const double* a, int lda,
          double beta, double* c, int ldc);
void trsm(char side, char uplo, char transa, char diag, int m, int n, double alpha,
          const double* a, int lda, double* b, int ldb);
void trmm(char side, char uplo, char transa, char diag, int m, int n, double alpha,
          const double* a, int lda, double* b, int ldb);
// C <- alpha A B + beta C, A symmetric (m x m, the triangle `uplo` read), on the left
void symm_left(char uplo, int m, int n, double alpha, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc);
int potrf(char uplo, int n, double* a, int lda);
// LAPACK's pocon: the reciprocal condition number of A from its factor
int pocon(char uplo, int n, const double* a, int lda, double anorm, double* rcond);
int trtri(char uplo, char diag, int n, double* a, int lda);
int lauum(char uplo, int n, double* a, int lda);

}  // namespace tile
}  // namespace tavo

#endif
