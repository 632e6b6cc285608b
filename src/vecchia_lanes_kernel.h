// The body of the lane kernel (vecchia_lanes.cpp), included once for each
// set of vector units it is compiled for, inside that set's namespace and
// target options; TAVO_LANES_RSQRT where AVX-512's reciprocal square root
// may be used, and L the copy's lanes. No include guard, by design. Every
// Lanes value is one observation's entry in each lane, one vector of the
// machine.

// A lane vector, and its bits (comparisons give these, all ones for true).
typedef double Lanes __attribute__((vector_size(L * sizeof(double)), may_alias));
typedef std::int64_t LaneBits __attribute__((vector_size(L * sizeof(double)), may_alias));

// The lane arrays of VecchiaLanes, each entry aligned to its vector's size.
TAVO_INLINE Lanes* lanes(double* x) { return reinterpret_cast<Lanes*>(x); }
TAVO_INLINE const Lanes* lanes(const double* x) { return reinterpret_cast<const Lanes*>(x); }

// exp(x) in place for log(DBL_MIN) <= x <= 0: x = n log 2 + r with
// |r| <= log(2) / 2 (log 2 in two parts, so that n log 2 is exact), e^r by
// its Taylor series to degree 13 (the remainder below 1e-17), times 2^n
// made from its bits.
TAVO_INLINE void exp_nonpositive(Lanes& x) {
  const double shift = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
  const Lanes t = x * 1.4426950408889634 + shift;
  const Lanes n = t - shift;
  const Lanes r = (x - n * 6.93147180369123816490e-01) - n * 1.90821492927058770002e-10;
  Lanes q = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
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
  const Lanes e = 1.0 + (r + r * r * q);
  std::int64_t shift_bits;
  std::memcpy(&shift_bits, &shift, sizeof shift_bits);
  const LaneBits scale = ((LaneBits)t - shift_bits + 1023) << 52;
  x = e * (Lanes)scale;
}

// x <- sqrt(x) in the lanes, x >= 0. With AVX-512, from the instruction's
// 14-bit reciprocal square root y: one Newton step on y, then the root x y
// corrected once by its residual (x - r^2) y / 2, within a unit or so in the
// last place, at a fraction of the cost of the division-like sqrt.
TAVO_INLINE void square_roots(Lanes& x) {
#ifdef TAVO_LANES_RSQRT
  const __m512d v = (__m512d)x;
  const __m512d half = _mm512_set1_pd(0.5), three = _mm512_set1_pd(3.0);
  __m512d y = _mm512_rsqrt14_pd(v);
  y = _mm512_mul_pd(_mm512_mul_pd(half, y), _mm512_fnmadd_pd(_mm512_mul_pd(v, y), y, three));
  __m512d root = _mm512_mul_pd(v, y);
  const __m512d residual = _mm512_fnmadd_pd(root, root, v);
  root = _mm512_fmadd_pd(_mm512_mul_pd(half, y), residual, root);
  // 0 (and +inf) as they are: rsqrt gives inf and 0 there
  const __mmask8 ordinary = _mm512_cmp_pd_mask(v, _mm512_set1_pd(0.0), _CMP_GT_OQ) &
                            _mm512_cmp_pd_mask(v, _mm512_set1_pd(DBL_MAX), _CMP_LE_OQ);
  x = (Lanes)_mm512_mask_blend_pd(ordinary, v, root);
#else
  for (std::size_t l = 0; l < L; ++l) x[l] = std::sqrt(x[l]);
#endif
}

// x <- |x|
TAVO_INLINE void absolute(Lanes& x) {
  x = (Lanes)((LaneBits)x & std::numeric_limits<std::int64_t>::max());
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
  Lanes* __restrict h = lanes(z.h);
  Lanes* __restrict u = lanes(z.u);
  Lanes* __restrict c = lanes(z.c);
  Lanes* __restrict S = lanes(z.S);
  const Lanes* __restrict xy = lanes(z.xy);
  for (std::size_t a = 0; a < K; ++a) {
    for (std::size_t b = a; b < K; ++b) {
      Lanes squares = {};
      for (std::size_t s = 0; s < space; ++s) {
        const Lanes diff = xy[s * K + a] - xy[s * K + b];
        squares += diff * diff;
      }
      if (e.metric) {
        Lanes lag = xy[space * K + a] - xy[space * K + b];
        absolute(lag);
        lag *= stani;
        u[b] = lag;
        squares += lag * lag;
      }
      square_roots(squares);
      h[b] = squares;
    }
    Lanes* column = S + z.packed(a, a);  // entries (a..K-1, a)
    for (std::size_t b = a; b < K; ++b) {
      const Lanes x = -h[b] * per_range;
      Lanes value = x < kLogDblMin ? kLogDblMin : x;
      exp_nonpositive(value);
      c[b] = x < kLogDblMin ? 0.0 : value * sill;
      column[b - a] = c[b];
    }
    column[0] += e.nugget;
    for (std::size_t j = 0; j < P; ++j) {
      // entries (a..K-1, a) of the parameter's derivative
      Lanes* __restrict D = lanes(z.dS) + j * triangle + z.packed(a, a);
      // each parameter's loop by itself, so that it has no branches; 0 where
      // the lag is 0 (or infinite)
      auto store = [&](auto derivative) TAVO_INLINE_LAMBDA {
        for (std::size_t b = a; b < K; ++b) {
          Lanes g;
          derivative(b, g);
          D[b - a] = h[b] > 0 && h[b] <= DBL_MAX ? g : 0.0;
        }
      };
      switch (e.free[j]) {
        case LaneParameter::sill:
          for (std::size_t b = a; b < K; ++b) D[b - a] = c[b] * per_sill;
          break;
        case LaneParameter::range:
          store([&](std::size_t b, Lanes& g) TAVO_INLINE_LAMBDA { g = c[b] * h[b] * per_range2; });
          break;
        case LaneParameter::stani:  // d/d stani of sqrt(h^2 + (stani u)^2) is stani u^2 / lag
          store([&](std::size_t b, Lanes& g) TAVO_INLINE_LAMBDA {
            g = c[b] * u[b] * u[b] * stani_factor / h[b];
          });
          break;
        case LaneParameter::nugget:
          for (std::size_t b = a; b < K; ++b) D[b - a] = Lanes{};
          D[0] += 1.0;
          break;
      }
    }
  }
}

// f(rows, i0) for the rows first to last - 1 in blocks of eight and the
// rest, `rows` a std::integral_constant of the block's size, so that each
// block's loops are unrolled for it.
template <class F>
TAVO_INLINE void in_blocks_of_eight(std::size_t first, std::size_t last, F f) {
  std::size_t i0 = first;
  for (; i0 + 8 <= last; i0 += 8) f(std::integral_constant<std::size_t, 8>(), i0);
  switch (last - i0) {
    case 7: f(std::integral_constant<std::size_t, 7>(), i0); break;
    case 6: f(std::integral_constant<std::size_t, 6>(), i0); break;
    case 5: f(std::integral_constant<std::size_t, 5>(), i0); break;
    case 4: f(std::integral_constant<std::size_t, 4>(), i0); break;
    case 3: f(std::integral_constant<std::size_t, 3>(), i0); break;
    case 2: f(std::integral_constant<std::size_t, 2>(), i0); break;
    case 1: f(std::integral_constant<std::size_t, 1>(), i0); break;
    default: break;
  }
}

// Rows i0 to i0 + R - 1 of column `col` of the factor, before the division
// by the pivot: the entry less the products of the rows' and the column's
// earlier entries, R rows at once so that each of the column's entries is
// read once for R independent sums.
template <std::size_t R>
TAVO_INLINE void factor_rows(const VecchiaLanes& z, Lanes* __restrict S, std::size_t col,
                             std::size_t i0) {
  Lanes* out = S + z.packed(i0, col);
  Lanes sum[R];
  #pragma GCC unroll 8
  for (std::size_t t = 0; t < R; ++t) sum[t] = out[t];
  for (std::size_t l = 0; l < col; ++l) {
    const Lanes entry = S[z.packed(col, l)];
    const Lanes* rows = S + z.packed(i0, l);
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < R; ++t) sum[t] -= rows[t] * entry;
  }
  #pragma GCC unroll 8
  for (std::size_t t = 0; t < R; ++t) out[t] = sum[t];
}

// The lower factor of S in place, by columns; `inverse` gets the inverse of
// its diagonal. False when a lane's pivot fails.
TAVO_INLINE bool factor(VecchiaLanes& z) {
  const std::size_t K = z.K;
  Lanes* __restrict S = lanes(z.S);
  Lanes* __restrict inverse = lanes(z.inverse);
  for (std::size_t col = 0; col < K; ++col) {
    const Lanes diagonal = S[z.packed(col, col)];
    in_blocks_of_eight(col, K, [&](auto rows, std::size_t i0) TAVO_INLINE_LAMBDA {
      factor_rows<decltype(rows)::value>(z, S, col, i0);
    });
    Lanes pivot = S[z.packed(col, col)];
    const LaneBits fine = pivot > 1e-12 * diagonal && pivot <= DBL_MAX;
    for (std::size_t l = 0; l < L; ++l)
      if (!fine[l]) return false;
    square_roots(pivot);
    S[z.packed(col, col)] = pivot;
    inverse[col] = 1.0 / pivot;
    Lanes* below = S + z.packed(col, col);
    for (std::size_t i = 1; i < K - col; ++i) below[i] *= inverse[col];
  }
  return true;
}

// B_t <- L^-1 B_t for the C right-hand sides B_t = B + t * stride (k
// entries each) and the leading k x k block of the factor, by columns, so
// that each entry of the factor is read once for all C.
template <std::size_t C>
TAVO_INLINE void forward(const VecchiaLanes& z, std::size_t k, Lanes* __restrict B,
                         std::size_t stride) {
  const Lanes* S = lanes(z.S);
  const Lanes* inverse = lanes(z.inverse);
  for (std::size_t a = 0; a < k; ++a) {
    const Lanes* column = S + z.packed(a, a);
    Lanes x[C];
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < C; ++t) x[t] = B[t * stride + a] *= inverse[a];
    for (std::size_t i = 1; i < k - a; ++i) {
      const Lanes entry = column[i];
      #pragma GCC unroll 8
      for (std::size_t t = 0; t < C; ++t) B[t * stride + a + i] -= entry * x[t];
    }
  }
}

// B_t <- L^-T B_t likewise, by the rows of the factor.
template <std::size_t C>
TAVO_INLINE void backward(const VecchiaLanes& z, std::size_t k, Lanes* __restrict B,
                          std::size_t stride) {
  const Lanes* S = lanes(z.S);
  const Lanes* inverse = lanes(z.inverse);
  for (std::size_t i = k; i-- > 0;) {
    Lanes x[C];
    #pragma GCC unroll 8
    for (std::size_t t = 0; t < C; ++t) x[t] = B[t * stride + i] *= inverse[i];
    for (std::size_t a = 0; a < i; ++a) {
      const Lanes entry = S[z.packed(i, a)];
      #pragma GCC unroll 8
      for (std::size_t t = 0; t < C; ++t) B[t * stride + a] -= entry * x[t];
    }
  }
}

// forward() and backward() of `count` right-hand sides, four at a time.
TAVO_INLINE void solve(const VecchiaLanes& z, std::size_t k, Lanes* B, std::size_t stride,
                       std::size_t count) {
  for (; count >= 4; count -= 4, B += 4 * stride) {
    forward<4>(z, k, B, stride);
    backward<4>(z, k, B, stride);
  }
  switch (count) {
    case 3: forward<3>(z, k, B, stride); backward<3>(z, k, B, stride); break;
    case 2: forward<2>(z, k, B, stride); backward<2>(z, k, B, stride); break;
    case 1: forward<1>(z, k, B, stride); backward<1>(z, k, B, stride); break;
    default: break;
  }
}

// Rows a0 to a0 + R - 1 of D w for the leading k x k block of the symmetric
// D, given by its lower triangle: the sums in registers, each over the
// entries left of the rows' block (down columns), in it, and right of it
// (along rows, read as the lower triangle's columns).
template <std::size_t R>
TAVO_INLINE void product_rows(const VecchiaLanes& z, const Lanes* __restrict D,
                              const Lanes* __restrict w, std::size_t k, std::size_t a0,
                              Lanes* __restrict out) {
  Lanes sum[R];
#pragma GCC unroll 8
  for (std::size_t t = 0; t < R; ++t) sum[t] = Lanes{};
  for (std::size_t b = 0; b < a0; ++b) {
    const Lanes wb = w[b];
    const Lanes* column = D + z.packed(a0, b);
#pragma GCC unroll 8
    for (std::size_t t = 0; t < R; ++t) sum[t] += column[t] * wb;
  }
  for (std::size_t b = a0; b < a0 + R; ++b)
#pragma GCC unroll 8
    for (std::size_t t = 0; t < R; ++t) {
      const std::size_t i = a0 + t;
      sum[t] += (i >= b ? D[z.packed(i, b)] : D[z.packed(b, i)]) * w[b];
    }
  const Lanes* row[R];  // row[t][b] = D(b, a0 + t) for b >= a0 + t
#pragma GCC unroll 8
  for (std::size_t t = 0; t < R; ++t) row[t] = D + z.packed(a0 + t, a0 + t) - (a0 + t);
  for (std::size_t b = a0 + R; b < k; ++b) {
    const Lanes wb = w[b];
#pragma GCC unroll 8
    for (std::size_t t = 0; t < R; ++t) sum[t] += row[t][b] * wb;
  }
#pragma GCC unroll 8
  for (std::size_t t = 0; t < R; ++t) out[a0 + t] = sum[t];
}

// sum <- from - x' y over k entries (from 0 or the observation's own entry)
TAVO_INLINE void less_dot(Lanes& sum, const Lanes* x, const Lanes* y, std::size_t k) {
  for (std::size_t a = 0; a < k; ++a) sum -= x[a] * y[a];
}

bool terms(VecchiaLanes& z, const LaneExponential* exponential) {
  if (exponential != nullptr) assemble(z, *exponential);
  if (!factor(z)) return false;
  const std::size_t K = z.K, k = K - 1, p = z.p, P = z.P, triangle = K * (K + 1) / 2;
  const Lanes* S = lanes(z.S);
  Lanes* __restrict w = lanes(z.w);
  // the weights A^-1 b = L_A^-T (the factor's last row)
  for (std::size_t a = 0; a < k; ++a) w[a] = S[z.packed(k, a)];
  backward<1>(z, k, w, 0);
  const Lanes root_v = S[z.packed(k, k)];
  lanes(z.v)[0] = root_v * root_v;
  // the residuals of the observation on its neighbours
  const Lanes* y = lanes(z.y);
  const Lanes* X = lanes(z.X);
  lanes(z.e_y)[0] = y[k];
  less_dot(lanes(z.e_y)[0], w, y, k);
  for (std::size_t col = 0; col < p; ++col) {
    lanes(z.e_X)[col] = X[col * K + k];
    less_dot(lanes(z.e_X)[col], w, X + col * K, k);
  }
  if (P == 0) return true;
  Lanes* __restrict Aw = lanes(z.Aw);
  Lanes* __restrict r = lanes(z.r);
  Lanes* __restrict dw = lanes(z.dw);
  for (std::size_t j = 0; j < P; ++j) {
    const Lanes* D = lanes(z.dS) + j * triangle;
    // dA w from dA's lower triangle, eight rows at a time
    in_blocks_of_eight(0, k, [&](auto rows, std::size_t a0) TAVO_INLINE_LAMBDA {
      product_rows<decltype(rows)::value>(z, D, w, k, a0, Aw);
    });
    Lanes bw = {}, wAw = {};
    for (std::size_t a = 0; a < k; ++a) {
      const Lanes db = D[z.packed(k, a)];  // the derivatives of b: row k
      r[j * k + a] = db - Aw[a];
      dw[j * k + a] = r[j * k + a];
      bw += db * w[a];
      wAw += w[a] * Aw[a];
    }
    lanes(z.dv)[j] = D[z.packed(k, k)] - 2 * bw + wAw;
  }
  solve(z, k, dw, k, P);
  for (std::size_t j = 0; j < P; ++j) {
    Lanes& de_y = lanes(z.de_y)[j];
    de_y = Lanes{};
    less_dot(de_y, dw + j * k, y, k);
    for (std::size_t col = 0; col < p; ++col) {
      Lanes& de_X = lanes(z.de_X)[col + j * p];
      de_X = Lanes{};
      less_dot(de_X, dw + j * k, X + col * K, k);
    }
    for (std::size_t m = 0; m < P; ++m) {  // (the negated product, negated back)
      Lanes& product = lanes(z.products)[j + m * P];
      product = Lanes{};
      less_dot(product, dw + j * k, r + m * k, k);
      product = -product;
    }
  }
  return true;
}
