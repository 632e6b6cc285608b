// The tile operations from the optimised library when it loads, else from R's
// BLAS and LAPACK. The library (TAVO_TILE_BLAS, its path, set by Makevars
// when the machine has it: Debian's OpenBLAS with 64-bit integers, OpenMP
// build, held to one thread a call) exports the same Fortran names as R's BLAS with
// 64-bit integers: it is opened with RTLD_LOCAL, so that nothing else binds
// to it, and RTLD_DEEPBIND, so that its own inner calls bind to itself and
// not to R's BLAS, loaded first. The address sanitizer refuses RTLD_DEEPBIND:
// a sanitized build keeps R's BLAS.
#include "tile_kernels.h"

#include <RcppArmadillo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(TAVO_TILE_BLAS) && defined(__SANITIZE_ADDRESS__)
#undef TAVO_TILE_BLAS
#endif
#if defined(TAVO_TILE_BLAS) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef TAVO_TILE_BLAS
#endif
#endif

#ifdef TAVO_TILE_BLAS
#include <dlfcn.h>
#endif
#ifdef _OPENMP
#include <omp.h>
#endif

// R's BLAS and LAPACK routines that the linear-algebra library does not wrap;
// declared here rather than through R's BLAS header, whose complex routines
// clash with the library's own declarations.
extern "C" {
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, std::size_t, std::size_t, std::size_t, std::size_t);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, std::size_t, std::size_t);
void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda,
             int* info, std::size_t, std::size_t);
void dlauum_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t);
}

namespace tavo {
namespace tile {
namespace {

using I64 = std::int64_t;
// the library's own entry points: its Fortran interface, 64-bit integers,
// no hidden string lengths
using Gemm = void (*)(const char*, const char*, const I64*, const I64*, const I64*, const double*,
                      const double*, const I64*, const double*, const I64*, const double*,
                      double*, const I64*);
using Syrk = void (*)(const char*, const char*, const I64*, const I64*, const double*,
                      const double*, const I64*, const double*, double*, const I64*);
using Trxm = void (*)(const char*, const char*, const char*, const char*, const I64*, const I64*,
                      const double*, const double*, const I64*, double*, const I64*);
using Symm = void (*)(const char*, const char*, const I64*, const I64*, const double*,
                      const double*, const I64*, const double*, const I64*, const double*,
                      double*, const I64*);
using Pocon = void (*)(const char*, const I64*, const double*, const I64*, const double*, double*,
                       double*, I64*, I64*);
using Potrf = void (*)(const char*, const I64*, double*, const I64*, I64*);
using Trtri = void (*)(const char*, const char*, const I64*, double*, const I64*, I64*);

#ifdef _OPENMP
int omp_default_team() { return omp_get_max_threads(); }
void omp_restore_team(int team) { omp_set_num_threads(team); }
#else
int omp_default_team() { return 1; }
void omp_restore_team(int) {}
#endif

// Outside a parallel region the library would run a call over OpenMP's
// default team (inside one it runs on the calling thread): held to one
// thread for the call, OpenMP's default put back after.
class OneThread {
 public:
#ifdef _OPENMP
  OneThread() : team_(omp_in_parallel() ? 0 : omp_get_max_threads()) {
    if (team_ > 1) omp_set_num_threads(1);
  }
  ~OneThread() {
    if (team_ > 1) omp_set_num_threads(team_);
  }

 private:
  int team_;
#endif
};

struct Library {
  Gemm gemm = nullptr;
  Syrk syrk = nullptr;
  Trxm trsm = nullptr, trmm = nullptr;
  Symm symm = nullptr;
  Pocon pocon = nullptr;
  Potrf potrf = nullptr, lauum = nullptr;
  Trtri trtri = nullptr;
  bool loaded() const { return gemm != nullptr; }
};

Library open_library() {
  Library lib;
#ifdef TAVO_TILE_BLAS
  const char* choice = std::getenv("TAVO_TILE_BLAS");
  if (choice != nullptr && std::strcmp(choice, "R") == 0) return lib;
  void* handle = dlopen(TAVO_TILE_BLAS, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (handle == nullptr) return lib;
  auto find = [&](const char* symbol) { return dlsym(handle, symbol); };
  Library found;
  found.gemm = reinterpret_cast<Gemm>(find("dgemm_"));
  found.syrk = reinterpret_cast<Syrk>(find("dsyrk_"));
  found.trsm = reinterpret_cast<Trxm>(find("dtrsm_"));
  found.trmm = reinterpret_cast<Trxm>(find("dtrmm_"));
  found.symm = reinterpret_cast<Symm>(find("dsymm_"));
  found.potrf = reinterpret_cast<Potrf>(find("dpotrf_"));
  found.pocon = reinterpret_cast<Pocon>(find("dpocon_"));
  found.lauum = reinterpret_cast<Potrf>(find("dlauum_"));
  found.trtri = reinterpret_cast<Trtri>(find("dtrtri_"));
  auto config = reinterpret_cast<const char* (*)()>(find("openblas_get_config"));
  auto parallel = reinterpret_cast<int (*)()>(find("openblas_get_parallel"));
  auto set_threads = reinterpret_cast<void (*)(int)>(find("openblas_set_num_threads"));
  // all of it, 64-bit integers and the OpenMP build, or none of it: the
  // serial build does not lock its buffers, and two threads calling it at
  // once can compute in the same buffer
  const bool complete = found.gemm && found.syrk && found.trsm && found.trmm && found.symm &&
                        found.potrf && found.pocon && found.lauum && found.trtri && config &&
                        set_threads &&
                        std::strstr(config(), "USE64BITINT") != nullptr && parallel &&
                        parallel() == 2;
  if (!complete) {
    dlclose(handle);
    return lib;
  }
  // one thread a call: the tiles' threads are the package's. The library
  // sets OpenMP's default team for it: the caller's is put back.
  const int team = omp_default_team();
  set_threads(1);
  omp_restore_team(team);
  // a first call on this thread sets up the library's buffers
  const I64 two = 2;
  const double one = 1, zero = 0, a[4] = {1, 0, 0, 1};
  double c[4];
  found.gemm("N", "N", &two, &two, &two, &one, a, &two, a, &two, &zero, c, &two);
  return found;
#else
  return lib;
#endif
}

const Library& library_loaded() {
  static const Library lib = open_library();
  return lib;
}

int narrowed(I64 info) { return static_cast<int>(info); }

}  // namespace

void prepare() { library_loaded(); }

void gemm(char transa, char transb, int m, int n, int k, double alpha, const double* a, int lda,
          const double* b, int ldb, double beta, double* c, int ldc) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 M = m, N = n, K = k, A = lda, B = ldb, C = ldc;
    lib.gemm(&transa, &transb, &M, &N, &K, &alpha, a, &A, b, &B, &beta, c, &C);
    return;
  }
  arma::blas::gemm<double>(&transa, &transb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc);
}

void syrk(char uplo, char trans, int n, int k, double alpha, const double* a, int lda,
          double beta, double* c, int ldc) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 N = n, K = k, A = lda, C = ldc;
    lib.syrk(&uplo, &trans, &N, &K, &alpha, a, &A, &beta, c, &C);
    return;
  }
  arma::blas::syrk<double>(&uplo, &trans, &n, &k, &alpha, a, &lda, &beta, c, &ldc);
}

void trsm(char side, char uplo, char transa, char diag, int m, int n, double alpha,
          const double* a, int lda, double* b, int ldb) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 M = m, N = n, A = lda, B = ldb;
    lib.trsm(&side, &uplo, &transa, &diag, &M, &N, &alpha, a, &A, b, &B);
    return;
  }
  dtrsm_(&side, &uplo, &transa, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}

void trmm(char side, char uplo, char transa, char diag, int m, int n, double alpha,
          const double* a, int lda, double* b, int ldb) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 M = m, N = n, A = lda, B = ldb;
    lib.trmm(&side, &uplo, &transa, &diag, &M, &N, &alpha, a, &A, b, &B);
    return;
  }
  dtrmm_(&side, &uplo, &transa, &diag, &m, &n, &alpha, a, &lda, b, &ldb, 1, 1, 1, 1);
}

void symm_left(char uplo, int m, int n, double alpha, const double* a, int lda, const double* b,
               int ldb, double beta, double* c, int ldc) {
  const Library& lib = library_loaded();
  const char side = 'L';
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 M = m, N = n, A = lda, B = ldb, C = ldc;
    lib.symm(&side, &uplo, &M, &N, &alpha, a, &A, b, &B, &beta, c, &C);
    return;
  }
  dsymm_(&side, &uplo, &m, &n, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
}

int potrf(char uplo, int n, double* a, int lda) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 N = n, A = lda;
    I64 info = 0;
    lib.potrf(&uplo, &N, a, &A, &info);
    return narrowed(info);
  }
  arma::blas_int info = 0;
  arma::lapack::potrf(&uplo, &n, a, &lda, &info);
  return info;
}

int pocon(char uplo, int n, const double* a, int lda, double anorm, double* rcond) {
  const Library& lib = library_loaded();
  std::vector<double> work(3 * std::size_t(n));
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 N = n, A = lda;
    I64 info = 0;
    std::vector<I64> iwork(n);
    lib.pocon(&uplo, &N, a, &A, &anorm, rcond, work.data(), iwork.data(), &info);
    return narrowed(info);
  }
  arma::blas_int N = n, A = lda, info = 0;
  std::vector<arma::blas_int> iwork(n);
  arma::lapack::pocon(&uplo, &N, a, &A, &anorm, rcond, work.data(), iwork.data(), &info);
  return info;
}

int trtri(char uplo, char diag, int n, double* a, int lda) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 N = n, A = lda;
    I64 info = 0;
    lib.trtri(&uplo, &diag, &N, a, &A, &info);
    return narrowed(info);
  }
  int info = 0;
  dtrtri_(&uplo, &diag, &n, a, &lda, &info, 1, 1);
  return info;
}

int lauum(char uplo, int n, double* a, int lda) {
  const Library& lib = library_loaded();
  if (lib.loaded()) {
    const OneThread one_thread;
    const I64 N = n, A = lda;
    I64 info = 0;
    lib.lauum(&uplo, &N, a, &A, &info);
    return narrowed(info);
  }
  int info = 0;
  dlauum_(&uplo, &n, a, &lda, &info, 1);
  return info;
}

}  // namespace tile
}  // namespace tavo
