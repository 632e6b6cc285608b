// The body of the lane kernel (vecchia_lanes.cpp), included once for each
// set of vector units it is compiled for, inside that set's namespace and
// target options; TAVO_LANES_RSQRT where AVX-512's reciprocal square root
// may be used. No include guard, by design.
// exp(x) for log(DBL_MIN) <= x <= 0: x = n log 2 + r with |r| <= log(2) / 2
// (log 2 in two parts, so that n log 2 is exact), e^r by its Taylor series
// to degree 13 (the remainder below 1e-17), times 2^n made from its bits.
TAVO_INLINE double exp_nonpositive(double x) {
  const double shift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
  const double t = x * 1.4426950408889634 + shift;
  const double n = t - shift;
  const double r = (x - n * 6.93147180369123816490e-01) - n * 1.90821492927058770002e-10;
  double q = 1.0 / 6227020800.0;
  q = q * r + 1.0 / 479001600.0;
  q = q * r + 1.0 / 39916800.0;
  q = q * r + 1.0 / 3628800.0;
  q = q * r + 1.0 / 362880.0;
  q = q * r + 1.0 / 40320.0;
  q = q * r + 1.0 / 5040.0;
  q = q * r + 1.0 / 720.0;
  q = q * r + 1.0 / 120.0;
  q = q * r + 1.0 / 24.0;
  q = q * r + 1.0 / 6.0;
  q = q * r + 0.5;
  const double e = 1.0 + (r + r * r * q);
  std::int64_t bits, shift_bits;
  std::memcpy(&bits, &t, sizeof bits);
  std::memcpy(&shift_bits, &shift, sizeof shift_bits);
  const std::int64_t scale_bits = (bits - shift_bits + 1023) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return e * scale;
}

// x <- sqrt(x) in the lanes, x >= 0. With AVX-512, from the instruction's
// 14-bit reciprocal square root y: one Newton step on y, then the root x y
// corrected once by its residual (x - r^2) y / 2, within a unit or so in the
// last place, at a fraction of the cost of the division-like sqrt.
TAVO_INLINE void square_roots(double* __restrict x) {
#ifdef TAVO_LANES_RSQRT
  const __m512d v = _mm512_loadu_pd(x);
  const __m512d half = _mm512_set1_pd(0.5), three = _mm512_set1_pd(3.0);
  __m512d y = _mm512_rsqrt14_pd(v);
  y = _mm512_mul_pd(_mm512_mul_pd(half, y), _mm512_fnmadd_pd(_mm512_mul_pd(v, y), y, three));
  __m512d root = _mm512_mul_pd(v, y);
  const __m512d residual = _mm512_fnmadd_pd(root, root, v);
  root = _mm512_fmadd_pd(_mm512_mul_pd(half, y), residual, root);
  // 0 (and +inf) as they are: rsqrt gives inf and 0 there
  const __mmask8 ordinary = _mm512_cmp_pd_mask(v, _mm512_set1_pd(0.0), _CMP_GT_OQ) &
                            _mm512_cmp_pd_mask(v, _mm512_set1_pd(DBL_MAX), _CMP_LE_OQ);
  _mm512_storeu_pd(x, _mm512_mask_blend_pd(ordinary, v, root));
#else
#pragma omp simd
  for (std::size_t l = 0; l < L; ++l) x[l] = std::sqrt(x[l]);
#endif
}

// S and dS of the exponential from the coordinates: h from the spatial
// coordinates, or the metric lag sqrt(h^2 + (stani u)^2), and 0 below the
// smallest normal number, as the catalogue has them.
TAVO_INLINE void assemble(VecchiaLanes& z, const LaneExponential& e) {
  const std::size_t K = z.K, P = z.P, d = e.dimension, space = e.metric ? d - 1 : d;
  const std::size_t triangle = K * (K + 1) / 2;
  const double sill = e.sill, per_sill = 1 / sill, per_range = 1 / e.range;
  const double per_range2 = per_range * per_range, stani_factor = -per_range / e.stani;
  const double stani = e.stani;
  double* __restrict h = z.h;
  double* __restrict u = z.u;
  double* __restrict c = z.c;
  double* __restrict S = z.S;
  const double* __restrict xy = z.xy;
  for (std::size_t a = 0; a < K; ++a) {
    for (std::size_t b = a; b < K; ++b)
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) h[b * L + l] = 0;
    for (std::size_t s = 0; s < space; ++s) {
      const double* xa = xy + (s * K + a) * L;
      for (std::size_t b = a; b < K; ++b) {
        const double* xb = xy + (s * K + b) * L;
#pragma omp simd
        for (std::size_t l = 0; l < L; ++l) {
          const double diff = xa[l] - xb[l];
          h[b * L + l] += diff * diff;
        }
      }
    }
    if (e.metric) {
      const double* ta = xy + (space * K + a) * L;
      for (std::size_t b = a; b < K; ++b) {
        const double* tb = xy + (space * K + b) * L;
#pragma omp simd
        for (std::size_t l = 0; l < L; ++l) {
          const double lag = stani * std::fabs(ta[l] - tb[l]);
          u[b * L + l] = lag;
          h[b * L + l] += lag * lag;
        }
      }
    }
    for (std::size_t b = a; b < K; ++b) square_roots(h + b * L);
    double* column = S + z.packed(a, a) * L;  // entries (a..K-1, a)
    for (std::size_t b = a; b < K; ++b)
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) {
        const double x = -h[b * L + l] * per_range;
        const double value = exp_nonpositive(x < kLogDblMin ? kLogDblMin : x) * sill;
        c[b * L + l] = x < kLogDblMin ? 0.0 : value;
        column[(b - a) * L + l] = c[b * L + l];
      }
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) column[l] += e.nugget;
    for (std::size_t j = 0; j < P; ++j) {
      // entries (a..K-1, a) of the parameter's derivative
      double* __restrict D = z.dS + (j * triangle + z.packed(a, a)) * L;
      // each parameter's loop by itself, so that it has no branches
      auto store = [&](auto derivative) TAVO_INLINE_LAMBDA {
        for (std::size_t b = a; b < K; ++b)
#pragma omp simd
          for (std::size_t l = 0; l < L; ++l) {
            const double hb = h[b * L + l];
            D[(b - a) * L + l] = hb > 0 && hb <= DBL_MAX ? derivative(b * L + l) : 0.0;
          }
      };
      switch (e.free[j]) {
        case LaneParameter::sill:  // (also at h = 0)
          for (std::size_t b = a; b < K; ++b)
#pragma omp simd
            for (std::size_t l = 0; l < L; ++l) D[(b - a) * L + l] = c[b * L + l] * per_sill;
          break;
        case LaneParameter::range:
          store([&](std::size_t at) TAVO_INLINE_LAMBDA { return c[at] * h[at] * per_range2; });
          break;
        case LaneParameter::stani:  // d/d stani of sqrt(h^2 + (stani u)^2) is stani u^2 / lag
          store([&](std::size_t at) TAVO_INLINE_LAMBDA {
            return c[at] * u[at] * u[at] * stani_factor / h[at];
          });
          break;
        case LaneParameter::nugget:
          for (std::size_t b = a; b < K; ++b) {
            const double g = a == b ? 1.0 : 0.0;
#pragma omp simd
            for (std::size_t l = 0; l < L; ++l) D[(b - a) * L + l] = g;
          }
          break;
      }
    }
  }
}

// The lower factor of S in place, right-looking; `inverse` gets the inverse
// of its diagonal. False when a lane's pivot fails.
TAVO_INLINE bool factor(VecchiaLanes& z) {
  const std::size_t K = z.K;
  double* __restrict S = z.S;
  double* __restrict diagonal = z.diagonal;
  double* __restrict inverse = z.inverse;
  for (std::size_t j = 0; j < K; ++j)
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) diagonal[j * L + l] = S[z.packed(j, j) * L + l];
  for (std::size_t j = 0; j < K; ++j) {
    double* cj = S + z.packed(j, j) * L;
    int bad = 0;
#pragma omp simd reduction(| : bad)
    for (std::size_t l = 0; l < L; ++l) {
      const double d = cj[l];
      bad |= !(d > 1e-12 * diagonal[j * L + l] && d <= DBL_MAX);
    }
    if (bad) return false;
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) {
      cj[l] = std::sqrt(cj[l]);
      inverse[j * L + l] = 1.0 / cj[l];
    }
    for (std::size_t i = 1; i < K - j; ++i)
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) cj[i * L + l] *= inverse[j * L + l];
    for (std::size_t col = j + 1; col < K; ++col) {
      const double* lc = cj + (col - j) * L;
      double* cc = S + z.packed(col, col) * L;
      const double* src = lc;  // entries (col.., j)
      for (std::size_t i = 0; i < K - col; ++i)
#pragma omp simd
        for (std::size_t l = 0; l < L; ++l) cc[i * L + l] -= src[i * L + l] * lc[l];
    }
  }
  return true;
}

// b <- L^-1 b for the leading k x k block of the factor, by columns.
TAVO_INLINE void forward(const VecchiaLanes& z, std::size_t k, double* __restrict b) {
  for (std::size_t a = 0; a < k; ++a) {
    const double* ca = z.S + z.packed(a, a) * L;
    double* x = b + a * L;
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) x[l] *= z.inverse[a * L + l];
    for (std::size_t i = 1; i < k - a; ++i)
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) x[i * L + l] -= ca[i * L + l] * x[l];
  }
}

// b <- L^-T b for the leading k x k block of the factor, by columns of L^T
// (the rows of L).
TAVO_INLINE void backward(const VecchiaLanes& z, std::size_t k, double* __restrict b) {
  for (std::size_t i = k; i-- > 0;) {
    double* x = b + i * L;
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) x[l] *= z.inverse[i * L + l];
    for (std::size_t a = 0; a < i; ++a) {
      const double* lia = z.S + z.packed(i, a) * L;
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) b[a * L + l] -= lia[l] * x[l];
    }
  }
}

bool terms(VecchiaLanes& z, const LaneExponential* exponential) {
  if (exponential != nullptr) assemble(z, *exponential);
  if (!factor(z)) return false;
  const std::size_t K = z.K, k = K - 1, p = z.p, P = z.P;
  const double* S = z.S;
  double* __restrict w = z.w;
  // the weights A^-1 b = L_A^-T (the factor's last row)
  for (std::size_t a = 0; a < k; ++a)
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) w[a * L + l] = S[z.packed(k, a) * L + l];
  backward(z, k, w);
#pragma omp simd
  for (std::size_t l = 0; l < L; ++l) {
    const double s = S[z.packed(k, k) * L + l];
    z.v[l] = s * s;
  }
  // the residuals of the observation on its neighbours
  auto residual = [&](const double* values, double* out) TAVO_INLINE_LAMBDA {
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) out[l] = values[k * L + l];
    for (std::size_t a = 0; a < k; ++a)
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) out[l] -= w[a * L + l] * values[a * L + l];
  };
  residual(z.y, z.e_y);
  for (std::size_t col = 0; col < p; ++col) residual(z.X + col * K * L, z.e_X + col * L);
  if (P == 0) return true;
  const std::size_t triangle = K * (K + 1) / 2;
  for (std::size_t j = 0; j < P; ++j) {
    const double* D = z.dS + j * triangle * L;
    double* __restrict Aw = z.Aw;
    double* __restrict r = z.r + j * k * L;
    double* __restrict dw = z.dw + j * k * L;
    // dA w from dA's lower triangle: each entry below the diagonal serves
    // its row and, as the upper entry, its column
    for (std::size_t a = 0; a < k; ++a)
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) Aw[a * L + l] = 0;
    for (std::size_t b = 0; b < k; ++b) {
      const double* column = D + z.packed(b, b) * L;  // entries (b.., b)
      const double* wb = w + b * L;
      double across[L];
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) across[l] = column[l] * wb[l];
      for (std::size_t a = b + 1; a < k; ++a) {
        const double* entry = column + (a - b) * L;
#pragma omp simd
        for (std::size_t l = 0; l < L; ++l) {
          across[l] += entry[l] * w[a * L + l];
          Aw[a * L + l] += entry[l] * wb[l];
        }
      }
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) Aw[b * L + l] += across[l];
    }
    double bw[L], wAw[L];
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) bw[l] = wAw[l] = 0;
    for (std::size_t a = 0; a < k; ++a) {
      const double* db = D + z.packed(k, a) * L;  // the derivatives of b: row k
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) {
        r[a * L + l] = db[l] - Aw[a * L + l];
        dw[a * L + l] = r[a * L + l];
        bw[l] += db[l] * w[a * L + l];
        wAw[l] += w[a * L + l] * Aw[a * L + l];
      }
    }
    const double* dvk = D + z.packed(k, k) * L;
#pragma omp simd
    for (std::size_t l = 0; l < L; ++l) z.dv[j * L + l] = dvk[l] - 2 * bw[l] + wAw[l];
    forward(z, k, dw);
    backward(z, k, dw);
    auto derivative = [&](const double* values, double* out) TAVO_INLINE_LAMBDA {
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) out[l] = 0;
      for (std::size_t a = 0; a < k; ++a)
#pragma omp simd
        for (std::size_t l = 0; l < L; ++l) out[l] -= dw[a * L + l] * values[a * L + l];
    };
    derivative(z.y, z.de_y + j * L);
    for (std::size_t col = 0; col < p; ++col)
      derivative(z.X + col * K * L, z.de_X + (col + j * p) * L);
  }
  for (std::size_t j = 0; j < P; ++j)
    for (std::size_t m = 0; m < P; ++m) {
      const double* dwj = z.dw + j * k * L;
      const double* rm = z.r + m * k * L;
      double* out = z.products + (j + m * P) * L;
#pragma omp simd
      for (std::size_t l = 0; l < L; ++l) out[l] = 0;
      for (std::size_t a = 0; a < k; ++a)
#pragma omp simd
        for (std::size_t l = 0; l < L; ++l) out[l] += dwj[a * L + l] * rm[a * L + l];
    }
  return true;
}

