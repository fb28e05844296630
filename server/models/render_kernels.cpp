// Hot loops of tile rendering. Built twice (AVX2 and baseline x86-64) and chosen at run time,
// so the binary stays portable while the float64 mixing runs four lanes wide where it can.
//
// Exactness: the loops compute exactly the per-pixel formula in binary64, operation by
// operation. Contracting a * b + c into a fused multiply-add would round once instead of twice
// and change output bytes, so contraction is switched off for this file (neither build enables
// FMA anyway; this keeps it so under -march flags that would).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
// Vector values are only passed between always-inlined helpers, never across a real call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "server/models/render_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(TQV_BASELINE_ONLY)
#define TQV_DISPATCH_AVX2 1
#else
#define TQV_DISPATCH_AVX2 0
#endif

#define TQV_INLINE inline __attribute__((always_inline))

namespace tqvserver::detail {

// ---- gamma tables ---------------------------------------------------------------------------

bool GammaTable::supports(tqv::DType t) {
  return t == tqv::DType::u8 || t == tqv::DType::i8 || t == tqv::DType::u16 || t == tqv::DType::i16 ||
         t == tqv::DType::f16;
}

int32_t GammaTable::indexBias(tqv::DType t) {
  switch (t) {
    case tqv::DType::i8:
      return 128;
    case tqv::DType::i16:
      return 32768;
    default:
      return 0;
  }
}

GammaTable::GammaTable(tqv::DType dtype, bool hasOffset, double offset, double m, double gamma)
    : dtype_(dtype),
      hasOffset_(hasOffset),
      offset_(hasOffset ? offset : 0.0),
      m_(m),
      gamma_(gamma),
      size_(tqv::dtypeSize(dtype) == 1 ? 256 : 65536),
      values_(new double[static_cast<size_t>(size_)]) {}

static bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool GammaTable::matches(tqv::DType dtype, bool hasOffset, double offset, double m, double gamma) const {
  return dtype == dtype_ && hasOffset == hasOffset_ && (!hasOffset || sameBits(offset, offset_)) && sameBits(m, m_) &&
         sameBits(gamma, gamma_);
}

double GammaTable::compute(int32_t index) const {
  double x;
  switch (dtype_) {
    case tqv::DType::u8:
    case tqv::DType::u16:
      x = static_cast<double>(index);
      break;
    case tqv::DType::i8:
    case tqv::DType::i16:
      x = static_cast<double>(index - indexBias(dtype_));
      break;
    default:
      x = static_cast<double>(tqv::halfToFloat(static_cast<uint16_t>(index)));
      break;
  }
  if (hasOffset_) x = x + offset_;
  return std::pow(clampBeforeGamma(x * m_), gamma_);
}

void GammaTable::fill(int32_t lo, int32_t hi) {
  lo = std::max(lo, 0);
  hi = std::min(hi, size_ - 1);
  if (lo_ > hi_) {  // nothing filled yet
    for (int32_t i = lo; i <= hi; ++i) values_[i] = compute(i);
    lo_ = lo;
    hi_ = hi;
    return;
  }
  for (int32_t i = lo; i < lo_; ++i) values_[i] = compute(i);
  for (int32_t i = hi_ + 1; i <= hi; ++i) values_[i] = compute(i);
  lo_ = std::min(lo, lo_);
  hi_ = std::max(hi, hi_);
}

// ---- vectors ------------------------------------------------------------------------------
//
// Four float64 lanes as a compiler vector: one AVX register in the AVX2 build, two SSE2
// registers in the baseline build. Values of these types never cross a function boundary (that
// would depend on the instruction set for its calling convention): helpers take and give
// pointers and are always inlined.

namespace {

constexpr int kLanes = 4;
typedef double vd __attribute__((vector_size(32)));
typedef int64_t vl __attribute__((vector_size(32)));
typedef int32_t vi __attribute__((vector_size(16)));
typedef uint32_t vu __attribute__((vector_size(16)));
typedef uint8_t vb8 __attribute__((vector_size(8)));
typedef uint8_t vb16 __attribute__((vector_size(16)));
typedef uint8_t vb32 __attribute__((vector_size(32)));
template <int Bytes>
using vbytes = std::conditional_t<Bytes == 8, vb8, std::conditional_t<Bytes == 16, vb16, vb32>>;

template <class T>
TQV_INLINE T loadAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TQV_INLINE vd loadd(const double* p) {
  vd v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
TQV_INLINE void stored(double* p, const vd& v) { std::memcpy(p, &v, sizeof v); }

template <class T>
TQV_INLINE double toDouble(T v) {
  if constexpr (std::is_same_v<T, tqv::float16>)
    return static_cast<double>(tqv::halfToFloat(v.bits));
  else
    return static_cast<double>(v);
}

template <class T>
constexpr bool kSmallInt = std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint16_t> ||
                           std::is_same_v<T, int16_t>;

// ---- widening small integers ---------------------------------------------------------------
//
// Four samples of a small integer type (u8, i8, u16, i16), S elements apart, are loaded with one
// vector load of kLoadBytes and spread by one byte shuffle into the low bytes of 64-bit lanes
// (or 32-bit lanes for table indices). As float64: with 2^52 put in front of a lane's bits, the
// lane reads as 2^52 + x, and subtracting 2^52 leaves exactly x (signed samples are biased to
// non-negative first by flipping their sign bit, and the bias is subtracted with 2^52).

template <class T, int S>
constexpr int kLoadBytes = [] {
  int need = (3 * S + 1) * static_cast<int>(sizeof(T)), bytes = 8;
  while (bytes < need) bytes *= 2;
  return bytes;
}();

template <class T>
constexpr int64_t kSignBias = std::is_signed_v<T> ? int64_t{1} << (8 * sizeof(T) - 1) : 0;

// Byte J of the result: byte J % W of sample J / W (W-byte lanes), or zero.
template <class T, int S, int W, int J>
constexpr int spreadIndex() {
  constexpr int k = J / W, b = J % W, sz = static_cast<int>(sizeof(T));
  return b < sz ? k * S * sz + b : kLoadBytes<T, S>;  // the first byte of the zero operand
}

template <class T, int S, int W, class V, int... J>
TQV_INLINE void spread(const uint8_t* p, V* out, std::integer_sequence<int, J...>) {
  using vload = vbytes<kLoadBytes<T, S>>;
  using vout = vbytes<4 * W>;
  static_assert(sizeof(vload) == kLoadBytes<T, S> && sizeof(vout) == 4 * W);
  vload v;
  std::memcpy(&v, p, sizeof v);
  const vload z = {};
  const vout r = __builtin_shufflevector(v, z, spreadIndex<T, S, W, J>()...);
  *out = (V)r;
}

// Four samples as float64 (exact).
template <class T, int S>
TQV_INLINE void loadFour(const uint8_t* p, vd* out) {
  vl w;
  spread<T, S, 8>(p, &w, std::make_integer_sequence<int, 32>());
  constexpr int64_t bias = kSignBias<T>;
  constexpr double magic = 4503599627370496.0 + static_cast<double>(bias);  // 2^52 + bias
  const vl exponent = {0x4330000000000000, 0x4330000000000000, 0x4330000000000000, 0x4330000000000000};
  if constexpr (bias != 0) w = w ^ vl { bias, bias, bias, bias };
  *out = (vd)(w | exponent) - vd{magic, magic, magic, magic};
}

// Four samples as table indices: sample + bias (the sign bit flipped for signed types).
template <class T, int S>
TQV_INLINE void loadFourIndices(const uint8_t* p, vi* out) {
  spread<T, S, 4>(p, out, std::make_integer_sequence<int, 16>());
  constexpr int32_t bias = static_cast<int32_t>(kSignBias<T>);
  if constexpr (bias != 0) *out = *out ^ vi { bias, bias, bias, bias };
}

// Pixels from which four samples S elements apart can be loaded whole in a row of n: the load
// of kLoadBytes from sample i stays within the row's samples.
template <class T, int S>
TQV_INLINE int vectorPixels(int n) {
  constexpr int sz = static_cast<int>(sizeof(T));
  // i × S × sz + kLoadBytes <= ((n − 1) × S + 1) × sz, and i + 4 <= n
  const int reach = ((n - 1) * S + 1) * sz - kLoadBytes<T, S>;
  if (reach < 0) return 0;
  return std::min(n - 3, reach / (S * sz) + 1);
}

// ---- loading samples ----------------------------------------------------------------------

// X[i] = sample [+ offset] for i < n; S is the pixel stride in elements (0: ps bytes).
template <class T, int S>
TQV_INLINE void loadValuesAs(const uint8_t* p, int64_t ps, int n, bool hasOffset, double offset, double* __restrict X) {
  int i = 0;
  if constexpr (S > 0 && (kSmallInt<T> || std::is_same_v<T, float>)) {
    constexpr int64_t kStep = static_cast<int64_t>(S) * static_cast<int64_t>(sizeof(T));
    const vd o = {offset, offset, offset, offset};
    int nv;
    if constexpr (std::is_same_v<T, float>)
      nv = n - 3;
    else
      nv = vectorPixels<T, S>(n);
    for (; i < nv; i += kLanes) {
      vd d;
      if constexpr (std::is_same_v<T, float>) {
        typedef float vf __attribute__((vector_size(16)));
        static_assert(S == 1);
        vf f;
        std::memcpy(&f, p + i * kStep, sizeof f);
        d = __builtin_convertvector(f, vd);
      } else {
        loadFour<T, S>(p + i * kStep, &d);
      }
      if (hasOffset) d = d + o;
      stored(X + i, d);
    }
  }
  const int64_t step = S > 0 ? static_cast<int64_t>(S) * static_cast<int64_t>(sizeof(T)) : ps;
  for (; i < n; ++i) {
    const double x = toDouble(loadAt<T>(p + i * step));
    X[i] = hasOffset ? x + offset : x;
  }
}

// W: byte shuffles are cheap (AVX2 build); without them small integers are loaded one by one.
template <bool W, class T>
TQV_INLINE void loadValuesTyped(const uint8_t* p, int64_t ps, int n, bool hasOffset, double offset, double* X) {
  constexpr int64_t sz = sizeof(T);
  if constexpr (W && kSmallInt<T>) {
    if (ps == sz) return loadValuesAs<T, 1>(p, ps, n, hasOffset, offset, X);
    if (ps == 2 * sz) return loadValuesAs<T, 2>(p, ps, n, hasOffset, offset, X);
    if (ps == 3 * sz) return loadValuesAs<T, 3>(p, ps, n, hasOffset, offset, X);
    if (ps == 4 * sz) return loadValuesAs<T, 4>(p, ps, n, hasOffset, offset, X);
  } else if constexpr (std::is_same_v<T, float>) {
    if (ps == sz) return loadValuesAs<T, 1>(p, ps, n, hasOffset, offset, X);
  }
  loadValuesAs<T, 0>(p, ps, n, hasOffset, offset, X);
}

template <bool W>
TQV_INLINE void loadValues(const ChannelSource& c, const uint8_t* p, int n, double* X) {
  switch (c.dtype) {
    case tqv::DType::u8:
      return loadValuesTyped<W, uint8_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::i8:
      return loadValuesTyped<W, int8_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::u16:
      return loadValuesTyped<W, uint16_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::i16:
      return loadValuesTyped<W, int16_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::u32:
      return loadValuesTyped<W, uint32_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::i32:
      return loadValuesTyped<W, int32_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::i64:
      return loadValuesTyped<W, int64_t>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::f16:
      return loadValuesTyped<W, tqv::float16>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::f32:
      return loadValuesTyped<W, float>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
    case tqv::DType::f64:
      return loadValuesTyped<W, double>(p, c.pixelStride, n, c.hasOffset, c.offset, X);
  }
}

// I[i] = table index of the sample for i < n; lo and hi: the smallest and largest index met.
template <class T, int S>
TQV_INLINE void loadIndicesAs(const uint8_t* p, int64_t ps, int n, int32_t bias, int32_t* __restrict I, int32_t& lo,
                              int32_t& hi) {
  int32_t mn = 65536, mx = -1;
  int i = 0;
  if constexpr (S > 0 && kSmallInt<T>) {
    constexpr int64_t kStep = static_cast<int64_t>(S) * static_cast<int64_t>(sizeof(T));
    vi vmn = {mn, mn, mn, mn}, vmx = {mx, mx, mx, mx};
    const int nv = vectorPixels<T, S>(n);
    for (; i < nv; i += kLanes) {
      vi w;
      loadFourIndices<T, S>(p + i * kStep, &w);
      std::memcpy(I + i, &w, sizeof w);
      vmn = w < vmn ? w : vmn;
      vmx = w > vmx ? w : vmx;
    }
    for (int k = 0; k < kLanes; ++k) {
      mn = vmn[k] < mn ? vmn[k] : mn;
      mx = vmx[k] > mx ? vmx[k] : mx;
    }
  }
  const int64_t step = S > 0 ? static_cast<int64_t>(S) * static_cast<int64_t>(sizeof(T)) : ps;
  for (; i < n; ++i) {
    int32_t v;
    if constexpr (std::is_same_v<T, tqv::float16>)
      v = static_cast<int32_t>(loadAt<uint16_t>(p + i * step));
    else
      v = static_cast<int32_t>(loadAt<T>(p + i * step)) + bias;
    I[i] = v;
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
  }
  lo = mn;
  hi = mx;
}

template <bool W, class T>
TQV_INLINE void loadIndicesTyped(const uint8_t* p, int64_t ps, int n, int32_t bias, int32_t* I, int32_t& lo,
                                 int32_t& hi) {
  constexpr int64_t sz = sizeof(T);
  if constexpr (W && kSmallInt<T>) {
    if (ps == sz) return loadIndicesAs<T, 1>(p, ps, n, bias, I, lo, hi);
    if (ps == 2 * sz) return loadIndicesAs<T, 2>(p, ps, n, bias, I, lo, hi);
    if (ps == 3 * sz) return loadIndicesAs<T, 3>(p, ps, n, bias, I, lo, hi);
    if (ps == 4 * sz) return loadIndicesAs<T, 4>(p, ps, n, bias, I, lo, hi);
  }
  loadIndicesAs<T, 0>(p, ps, n, bias, I, lo, hi);
}

template <bool W>
TQV_INLINE void loadIndices(const ChannelSource& c, const uint8_t* p, int n, int32_t* I, int32_t& lo, int32_t& hi) {
  const int32_t bias = GammaTable::indexBias(c.dtype);
  switch (c.dtype) {
    case tqv::DType::u8:
      return loadIndicesTyped<W, uint8_t>(p, c.pixelStride, n, bias, I, lo, hi);
    case tqv::DType::i8:
      return loadIndicesTyped<W, int8_t>(p, c.pixelStride, n, bias, I, lo, hi);
    case tqv::DType::u16:
      return loadIndicesTyped<W, uint16_t>(p, c.pixelStride, n, bias, I, lo, hi);
    case tqv::DType::i16:
      return loadIndicesTyped<W, int16_t>(p, c.pixelStride, n, bias, I, lo, hi);
    case tqv::DType::f16:
      return loadIndicesTyped<W, tqv::float16>(p, c.pixelStride, n, bias, I, lo, hi);
    default:
      lo = 0, hi = -1;
      return;  // no table for other types
  }
}

// ---- mixing -------------------------------------------------------------------------------

// P (op)= v over nr values (nr a multiple of kLanes; lanes past the row hold harmless values);
// value(i, &v) gives the four values from i.
template <class F>
TQV_INLINE void mixInto(MixOp op, double* __restrict P, int nr, F value) {
  vd v = {};
  switch (op) {
    case MixOp::Set:
      for (int i = 0; i < nr; i += kLanes) {
        value(i, &v);
        stored(P + i, v);
      }
      break;
    case MixOp::Add:
      for (int i = 0; i < nr; i += kLanes) {
        value(i, &v);
        stored(P + i, loadd(P + i) + v);
      }
      break;
    case MixOp::Screen:
      for (int i = 0; i < nr; i += kLanes) {
        value(i, &v);
        const vd a = loadd(P + i);
        stored(P + i, (a + v) - a * v);
      }
      break;
  }
}

TQV_INLINE void mixStep(const MixStep& s, double* __restrict P, const double* __restrict X, const int32_t* __restrict I,
                        double* __restrict V, double* __restrict G, int n, int nr) {
  switch (s.source) {
    case ValueSource::Linear: {
      const vd m = {s.m, s.m, s.m, s.m};
      mixInto(s.op, P, nr, [&](int i, vd* v) { *v = loadd(X + i) * m; });
      break;
    }
    case ValueSource::Table: {
      const double* __restrict T = s.table->values();
      if (s.slot < 0) {
        mixInto(s.op, P, nr, [&](int i, vd* v) { *v = vd{T[I[i]], T[I[i + 1]], T[I[i + 2]], T[I[i + 3]]}; });
      } else if (s.fillsSlot) {
        double* __restrict Gs = G + s.slot * kBlock;
        mixInto(s.op, P, nr, [&](int i, vd* v) {
          *v = vd{T[I[i]], T[I[i + 1]], T[I[i + 2]], T[I[i + 3]]};
          stored(Gs + i, *v);
        });
      } else {
        const double* __restrict Gs = G + s.slot * kBlock;
        mixInto(s.op, P, nr, [&](int i, vd* v) { *v = loadd(Gs + i); });
      }
      break;
    }
    case ValueSource::Constant: {
      const vd c = {s.constant, s.constant, s.constant, s.constant};
      mixInto(s.op, P, nr, [&](int, vd* v) { *v = c; });
      break;
    }
    case ValueSource::Power: {
      for (int i = 0; i < n; ++i) V[i] = std::pow(clampBeforeGamma(X[i] * s.m), s.gamma);
      for (int i = n; i < nr; ++i) V[i] = 0.0;
      mixInto(s.op, P, nr, [&](int i, vd* v) { *v = loadd(V + i); });
      break;
    }
  }
}

// ---- overlay ------------------------------------------------------------------------------

// L: the layer image (sum of the colours of the layers present, 1.0 where a label is above 0);
// then P = P × (1 − mask) + L × mask with mask 0.5 where L's R + G + B is above 0.
TQV_INLINE void blendLayers(const RenderPlan& plan, uint64_t y, int64_t x0, int n, int nr, double* __restrict P,
                            double* __restrict L, double* __restrict W) {
  const int64_t cols = static_cast<int64_t>(plan.columns);
  const vd zero = {0, 0, 0, 0}, one = {1, 1, 1, 1}, half = {0.5, 0.5, 0.5, 0.5};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < nr; i += kLanes) stored(L + k * kBlock + i, zero);
  bool first = true;
  for (const LayerSource& layer : plan.layers) {
    const uint32_t* lab = layer.data + static_cast<int64_t>(y) * cols + x0;
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      vu w;
      std::memcpy(&w, lab + i, sizeof w);
      const vl present = __builtin_convertvector(w > vu{0, 0, 0, 0}, vl);
      stored(W + i, present ? one : vd{0, 0, 0, 0});
    }
    for (; i < n; ++i) W[i] = lab[i] > 0 ? 1.0 : 0.0;
    for (; i < nr; ++i) W[i] = 0.0;
    for (int k = 0; k < 3; ++k) {
      const vd m = {layer.m[k], layer.m[k], layer.m[k], layer.m[k]};
      mixInto(first ? MixOp::Set : MixOp::Add, L + k * kBlock, nr, [&](int j, vd* v) { *v = loadd(W + j) * m; });
    }
    first = false;
  }
  for (int i = 0; i < nr; i += kLanes) {
    const vd sum = (loadd(L + i) + loadd(L + kBlock + i)) + loadd(L + 2 * kBlock + i);
    const vd mask = sum > zero ? half : zero;
    const vd keep = one - mask;
    for (int k = 0; k < 3; ++k)
      stored(P + k * kBlock + i, loadd(P + k * kBlock + i) * keep + loadd(L + k * kBlock + i) * mask);
  }
}

// ---- output -------------------------------------------------------------------------------

// × 255, clipped to 0 … 255 (NaN gives 0), truncated toward zero: four values as int32.
TQV_INLINE void toByteLanes(const double* p, vi* out) {
  const vd zero = {0, 0, 0, 0}, top = {255.0, 255.0, 255.0, 255.0};
  vd y = loadd(p) * top;
  y = y > zero ? y : zero;  // negative, −0 and NaN: 0
  y = y < top ? y : top;
  *out = __builtin_convertvector(y, vi);
}

// Interleaves the 8-bit R, G, B of n pixels into out (the planes hold at least n rounded up to
// kLanes values).
template <bool W>
TQV_INLINE void writeRgb8(const double* __restrict R, const double* __restrict G, const double* __restrict B, int n,
                          uint8_t* __restrict out) {
  for (int i = 0; i < n; i += kLanes) {
    vi r, g, b;
    toByteLanes(R + i, &r);
    toByteLanes(G + i, &g);
    toByteLanes(B + i, &b);
    if constexpr (W) {
      // Each value is the low byte of its lane: gather them as R G B R G B …
      const vb16 rg = __builtin_shufflevector((vb16)r, (vb16)g, 0, 16, 0, 4, 20, 0, 8, 24, 0, 12, 28, 0, 0, 0, 0, 0);
      const vb16 rgb = __builtin_shufflevector(rg, (vb16)b, 0, 1, 16, 3, 4, 20, 6, 7, 24, 9, 10, 28, 12, 13, 14, 15);
      if (i + 2 * kLanes <= n)  // the 4 bytes past these pixels are written again by the next ones
        std::memcpy(out + 3 * i, &rgb, 16);
      else
        std::memcpy(out + 3 * i, &rgb, static_cast<size_t>(3 * std::min(kLanes, n - i)));
    } else {
      const int m = std::min(kLanes, n - i);
      for (int k = 0; k < m; ++k) {
        out[3 * (i + k)] = static_cast<uint8_t>(r[k]);
        out[3 * (i + k) + 1] = static_cast<uint8_t>(g[k]);
        out[3 * (i + k) + 2] = static_cast<uint8_t>(b[k]);
      }
    }
  }
}

// Asks for the next row's samples while this row is mixed: tile rows lie far apart in a large
// frame, so each row would otherwise start with a wait for memory. Channels that are components
// of one frame share their cache lines; each line is asked for once.
TQV_INLINE void prefetchRow(const RenderPlan& plan, uint64_t y, int64_t x0, int n) {
  uintptr_t lastFrom = 0, lastTo = 0;
  for (const ChannelSource& ch : plan.channels) {
    if (ch.pixelStride <= 0 || ch.rowStride <= 0) continue;
    const uint8_t* from = ch.data + static_cast<int64_t>(y) * ch.rowStride + x0 * ch.pixelStride;
    const uintptr_t a = reinterpret_cast<uintptr_t>(from);
    const uintptr_t b = a + static_cast<uintptr_t>(n) * static_cast<uintptr_t>(ch.pixelStride);
    if (a >= lastFrom && b <= lastTo + 64) continue;
    for (uintptr_t q = 0; q < b - a; q += 64) __builtin_prefetch(from + q);
    lastFrom = a;
    lastTo = b;
  }
}

template <bool W>
TQV_INLINE void renderRows(const RenderPlan& plan) {
  const size_t nch = plan.channels.size();
  double* X = plan.scratch;        // nch × kBlock
  double* P = X + nch * kBlock;    // 3 × kBlock
  double* L = P + 3 * kBlock;      // 3 × kBlock
  double* V = L + 3 * kBlock;      // kBlock
  double* G = V + kBlock;          // slots × kBlock
  int32_t* I = plan.indexScratch;  // nch × kBlock
  const int64_t cols = static_cast<int64_t>(plan.columns);
  const vd zero = {0, 0, 0, 0};

  for (uint64_t y = 0; y < plan.rows; ++y) {
    for (int64_t x0 = 0; x0 < cols; x0 += kBlock) {
      const int n = static_cast<int>(std::min<int64_t>(kBlock, cols - x0));
      const int nr = (n + kLanes - 1) & ~(kLanes - 1);

      if (y + 1 < plan.rows) prefetchRow(plan, y + 1, x0, n);
      for (size_t c = 0; c < nch; ++c) {
        const ChannelSource& ch = plan.channels[c];
        const uint8_t* p = ch.data + static_cast<int64_t>(y) * ch.rowStride + x0 * ch.pixelStride;
        if (ch.needValues) {
          double* Xc = X + c * kBlock;
          loadValues<W>(ch, p, n, Xc);
          for (int i = n; i < nr; ++i) Xc[i] = 0.0;
        }
        if (ch.needIndices) {
          int32_t* Ic = I + c * kBlock;
          int32_t lo, hi;
          loadIndices<W>(ch, p, n, Ic, lo, hi);
          for (int i = n; i < nr; ++i) Ic[i] = lo;
          for (const auto& steps : plan.steps)
            for (const MixStep& s : steps)
              if (s.channel == c && s.source == ValueSource::Table) s.table->cover(lo, hi);
        }
      }

      for (int k = 0; k < 3; ++k) {
        double* Pk = P + k * kBlock;
        if (plan.steps[k].empty()) {
          for (int i = 0; i < nr; i += kLanes) stored(Pk + i, zero);
          continue;
        }
        for (const MixStep& s : plan.steps[k])
          mixStep(s, Pk, X + s.channel * kBlock, I + s.channel * kBlock, V, G, n, nr);
      }

      if (plan.overlay) blendLayers(plan, y, x0, n, nr, P, L, V);

      if (plan.sink == Sink::Rgb8) {
        writeRgb8<W>(P, P + kBlock, P + 2 * kBlock, n, plan.rgb + static_cast<int64_t>(y) * plan.rgbRowStride + 3 * x0);
      } else {
        for (int k = 0; k < 3; ++k)
          std::memcpy(plan.planes[k] + static_cast<int64_t>(y) * cols + x0, P + k * kBlock,
                      static_cast<size_t>(n) * sizeof(double));
      }
    }
  }
}

template <bool W>
TQV_INLINE void swapRows(const tqv::FrameView& src, uint8_t* dst) {
  const uint64_t h = src.height(), w = src.width();
  const int64_t ps = src.pixelStride(), cs = src.compStride();
  for (uint64_t y = 0; y < h; ++y) {
    const uint8_t* s = src.ptr(y, 0, 0);
    uint8_t* d = dst + y * w * 3;
    uint64_t x = 0;
    if (ps == 3 && cs == 1) {
      if constexpr (W) {
        // Five pixels per 16 bytes; the sixteenth byte is rewritten by the next step.
        for (; x + 6 <= w; x += 5) {
          vb16 v;
          std::memcpy(&v, s + 3 * x, sizeof v);
          const vb16 r = __builtin_shufflevector(v, v, 2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
          std::memcpy(d + 3 * x, &r, sizeof r);
        }
      }
      for (; x < w; ++x) {
        d[3 * x] = s[3 * x + 2];
        d[3 * x + 1] = s[3 * x + 1];
        d[3 * x + 2] = s[3 * x];
      }
    } else {
      for (; x < w; ++x) {
        const uint8_t* px = s + static_cast<int64_t>(x) * ps;
        d[3 * x] = px[2 * cs];
        d[3 * x + 1] = px[cs];
        d[3 * x + 2] = px[0];
      }
    }
  }
}

// ---- dispatch -----------------------------------------------------------------------------
//
// Each kernel is built for baseline x86-64 and for AVX2 (four float64 lanes per instruction,
// byte shuffles); the machine's instruction set picks one at run time.

#if TQV_DISPATCH_AVX2
__attribute__((target("avx2"))) void renderRowsAvx2(const RenderPlan& plan) { renderRows<true>(plan); }
__attribute__((target("avx2"))) void swapRowsAvx2(const tqv::FrameView& src, uint8_t* dst) { swapRows<true>(src, dst); }
bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

void runRenderPlan(const RenderPlan& plan) {
#if TQV_DISPATCH_AVX2
  if (haveAvx2()) return renderRowsAvx2(plan);
#endif
  renderRows<false>(plan);
}

void swapFirstAndThird(const tqv::FrameView& src, uint8_t* dst) {
#if TQV_DISPATCH_AVX2
  if (haveAvx2()) return swapRowsAvx2(src, dst);
#endif
  swapRows<false>(src, dst);
}

}  // namespace tqvserver::detail
