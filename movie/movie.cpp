/*
 * Renders frames of a file along one dimension into an H.264 or VP9 movie. writeMovie checks the
 * options and picks the source frames and their timing, then a pool of workers renders each source
 * frame into a Picture through the tile code and draws annotations and overlays on it with Pen and
 * TextPainter. The calling thread takes the pictures back in movie order and feeds them to the one
 * Encoder, which needs add() for each frame in sequence and then finish(). The output grows in a
 * temporary file and gets its final name only when complete.
 */
#include "movie/movie.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "annotations/annotations.h"
#include "export/stored_display.h"
#include "server/models/display_settings.h"
#include "server/models/document.h"
#include "server/models/frame_items.h"
#include "server/models/plate.h"
#include "server/models/projection.h"
#include "server/models/tile.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/experiment/experiment_level.h"
#include "tqvfile/experiment/loop_parameters.h"
#include "tqvfile/file_chunker.h"
#include "tqvfile/metadata/picture_metadata.h"
#include "tqvfile/reader.h"

namespace tqvmovie {

namespace {

namespace fs = std::filesystem;
using tqvexport::ExportOutputError;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// ---- the picture -------------------------------------------------------------------------------

/// A packed 8-bit RGB picture the overlays are drawn on.
struct Picture {
  uint32_t width = 0, height = 0;
  // Rows from top to bottom, three bytes a pixel and no padding between rows; Encoder::add passes
  // width * 3 as the stride and depends on this.
  std::vector<uint8_t> rgb;
  // The row offset is computed in size_t so that large pictures do not overflow 32 bits. There is
  // no bounds check: callers clip x and y first.
  uint8_t* at(uint32_t x, uint32_t y) { return rgb.data() + (size_t{y} * width + x) * 3; }

  // Clips the rectangle to the picture, so it may start at a negative corner or run past an edge:
  // x0 = -1 with w = 5 paints columns 0 to 3.
  void fill(int x0, int y0, int w, int h, const std::array<uint8_t, 3>& c) {
    for (int y = std::max(0, y0); y < std::min<int>(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min<int>(width, x0 + w); ++x) std::memcpy(at(x, y), c.data(), 3);
  }
};

/// Text drawn with DejaVu Sans through FreeType, in a colour over a dark halo so that it reads
/// on any picture.
class TextPainter {
 public:
  TextPainter() {
    if (FT_Init_FreeType(&lib_) != 0) throw ExportOutputError("FreeType could not start");
    if (FT_New_Face(lib_, kFont, 0, &face_) != 0) {
      // A constructor that throws does not run its destructor, so the library is released by hand
      // here.
      FT_Done_FreeType(lib_);
      throw ExportOutputError(std::string("the font for the overlays is missing: ") + kFont);
    }
  }
  ~TextPainter() {
    // The face belongs to the library and has to go before it.
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  /// The width of `text` at `px` pixels.
  int width(const std::string& text, int px) {
    std::lock_guard lock(mutex_);  // one face, drawn from the workers in turn
    FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(px));
    int w = 0;
    for (uint32_t cp : codepoints(text))
      if (FT_Load_Char(face_, cp, FT_LOAD_DEFAULT) == 0) w += static_cast<int>(face_->glyph->advance.x >> 6);
    return w;
  }

  /// Draws `text` with its baseline at y, starting at x.
  void draw(Picture& pic, const std::string& text, int x, int y, int px, const std::array<uint8_t, 3>& color) {
    std::lock_guard lock(mutex_);
    FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(px));
    // The halo grows with the text and is at least one pixel: 1 at 10 px, 3 at 38 px.
    const int halo = std::max(1, px / 12);
    // The first pass lays the halo of the whole text and the second the letters. In a single pass
    // the halo of each letter would darken the edge of the letter before it.
    for (int pass = 0; pass < 2; ++pass) {
      int pen = x;
      for (uint32_t cp : codepoints(text)) {
        if (FT_Load_Char(face_, cp, FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = face_->glyph;
        const FT_Bitmap& b = g->bitmap;
        for (unsigned row = 0; row < b.rows; ++row)
          for (unsigned col = 0; col < b.width; ++col) {
            // Rows of the glyph bitmap are pitch bytes apart, which can be more than its width.
            // Each byte is the coverage of one pixel, from 0 to 255.
            const int cover = b.buffer[row * static_cast<unsigned>(b.pitch) + col];
            if (!cover) continue;
            // bitmap_top counts upwards from the baseline while y grows downwards, hence the
            // subtraction.
            const int gx = pen + g->bitmap_left + static_cast<int>(col), gy = y - g->bitmap_top + static_cast<int>(row);
            if (pass == 0) {
              // Each covered pixel darkens a square around itself at three fifths of its coverage
              // (255 gives 153). The squares of neighbouring pixels overlap, so the halo is
              // darkest close to the strokes.
              for (int dy = -halo; dy <= halo; ++dy)
                for (int dx = -halo; dx <= halo; ++dx) blend(pic, gx + dx, gy + dy, {0, 0, 0}, cover * 3 / 5);
            } else {
              blend(pic, gx, gy, color, cover);
            }
          }
        pen += static_cast<int>(g->advance.x >> 6);
      }
    }
  }

 private:
  static void blend(Picture& pic, int x, int y, const std::array<uint8_t, 3>& c, int alpha) {
    // Pixels outside the picture are dropped here, so text may start or end beyond an edge.
    if (x < 0 || y < 0 || x >= static_cast<int>(pic.width) || y >= static_cast<int>(pic.height)) return;
    uint8_t* p = pic.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    // A weighted mean in integers, with 127 added to round to nearest. For p = 100, c = 255 and
    // alpha = 128 it is (12700 + 32640 + 127) / 255 = 178.
    for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((p[k] * (255 - alpha) + c[k] * alpha + 127) / 255);
  }
  // Decodes UTF-8 without validating it: the lead byte gives the length and its top bits, each
  // following byte adds six more. The bytes C2 B5 give 2 << 6 | 0x35 = 0xB5, the micro sign. A
  // stray continuation byte counts as a character of its own, and a sequence cut off by the end of
  // the string yields the bits read so far.
  static std::vector<uint32_t> codepoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1Fu : len == 3 ? b & 0x0Fu : b & 0x07u;
      for (size_t k = 1; k < len && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
      out.push_back(cp);
      i += len;
    }
    return out;
  }
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  std::mutex mutex_;
};

// ---- FFmpeg ------------------------------------------------------------------------------------

std::string averror(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

class Encoder {
 public:
  // The order matters: the codec settings come before avcodec_open2, the stream's parameters are
  // copied from the opened codec, and the header is written after that. The picture size is fixed
  // here for every later add().
  Encoder(const std::string& path, bool webm, uint32_t width, uint32_t height, double fps, int quality) {
    av_log_set_level(AV_LOG_ERROR);  // the encoders' own chatter stays off the terminal
    if (avformat_alloc_output_context2(&fmt_, nullptr, webm ? "webm" : "mp4", path.c_str()) < 0 || !fmt_)
      throw ExportOutputError("FFmpeg has no muxer for this format");
    const AVCodec* codec = avcodec_find_encoder_by_name(webm ? "libvpx-vp9" : "libx264");
    // Without the preferred encoder, another one for the same codec will do. The results of the
    // option calls below are not checked, so an encoder that lacks one of these options is still
    // opened.
    if (!codec) codec = avcodec_find_encoder(webm ? AV_CODEC_ID_VP9 : AV_CODEC_ID_H264);
    if (!codec) throw ExportOutputError(std::string("FFmpeg has no ") + (webm ? "VP9" : "H.264") + " encoder");
    codecName_ = webm ? "vp9" : "h264";
    stream_ = avformat_new_stream(fmt_, nullptr);
    ctx_ = avcodec_alloc_context3(codec);
    if (!stream_ || !ctx_) throw ExportOutputError("FFmpeg could not set up the encoder");
    const AVRational rate = av_d2q(fps, 1000000);
    ctx_->width = static_cast<int>(width);
    ctx_->height = static_cast<int>(height);
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick of the time base is one movie frame: at 25 fps the rate is 25/1 and the base 1/25,
    // so add() can simply count frames.
    ctx_->time_base = av_inv_q(rate);
    ctx_->framerate = rate;
    // A key frame at least about every two seconds keeps seeking quick: 20 frames at 10 fps. Very
    // low rates would round to 0, hence the lower limit of 1.
    ctx_->gop_size = std::max(1, static_cast<int>(std::lround(fps * 2)));
    ctx_->thread_count = 0;
    ctx_->color_range = AVCOL_RANGE_MPEG;
    // Containers with this flag keep the codec's headers once, in their own header, instead of in
    // the stream. The encoder has to know before it is opened.
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!webm) {
      av_opt_set(ctx_->priv_data, "preset", "medium", 0);
      // The quality is clamped to the scale of the codec in use, here 0 to 51 and for VP9 0 to 63;
      // a lower number means better quality and a larger file.
      av_opt_set_int(ctx_->priv_data, "crf", std::clamp(quality, 0, 51), 0);
    } else {
      av_opt_set_int(ctx_->priv_data, "crf", std::clamp(quality, 0, 63), 0);
      // With a bit rate of zero VP9 treats crf as a constant quality; with a rate set, crf would
      // only limit the quality within that rate.
      ctx_->bit_rate = 0;
      av_opt_set(ctx_->priv_data, "deadline", "good", 0);
      av_opt_set_int(ctx_->priv_data, "row-mt", 1, 0);
    }
    int e = avcodec_open2(ctx_, codec, nullptr);
    if (e < 0) throw ExportOutputError("the encoder did not start: " + averror(e));
    avcodec_parameters_from_context(stream_->codecpar, ctx_);
    // This is only a wish: avformat_write_header may choose another time base for the stream,
    // which is why send() rescales each packet.
    stream_->time_base = ctx_->time_base;
    stream_->avg_frame_rate = rate;
    if ((e = avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
      throw ExportOutputError("cannot write the movie: " + averror(e));
    AVDictionary* opts = nullptr;
    if (!webm) av_dict_set(&opts, "movflags", "+faststart", 0);  // the index at the front: it streams
    e = avformat_write_header(fmt_, &opts);
    av_dict_free(&opts);
    if (e < 0) throw ExportOutputError("cannot write the movie's header: " + averror(e));
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (!frame_ || !packet_ || av_frame_get_buffer(frame_, 0) < 0) throw ExportOutputError("out of memory");
    sws_ = sws_getContext(ctx_->width, ctx_->height, AV_PIX_FMT_RGB24, ctx_->width, ctx_->height, AV_PIX_FMT_YUV420P,
                          SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) throw ExportOutputError("FFmpeg could not convert the colours");
  }
  ~Encoder() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
    if (fmt_) {
      if (fmt_->pb) avio_closep(&fmt_->pb);
      avformat_free_context(fmt_);
    }
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void add(const Picture& pic) {
    // The encoder may still hold a reference to the buffer of the previous frame. This call gives
    // the frame a buffer of its own in that case, so that the conversion does not overwrite a
    // picture still being encoded.
    if (av_frame_make_writable(frame_) < 0) throw ExportOutputError("out of memory");
    const uint8_t* src[1] = {pic.rgb.data()};
    const int stride[1] = {static_cast<int>(pic.width * 3)};
    // The converter was built for the size given to the constructor, so pic must have exactly that
    // size.
    sws_scale(sws_, src, stride, 0, static_cast<int>(pic.height), frame_->data, frame_->linesize);
    frame_->pts = next_++;
    send(frame_);
  }

  // To be called once, after the last add(). It drains the frames the encoder held back, writes
  // the trailer and closes the file; avio_closep also clears the pointer, so the destructor does
  // not close it again.
  void finish() {
    send(nullptr);
    const int e = av_write_trailer(fmt_);
    if (e < 0) throw ExportOutputError("cannot finish the movie: " + averror(e));
    avio_closep(&fmt_->pb);
  }

  const std::string& codecName() const { return codecName_; }

 private:
  // Hands over one frame, or null to flush, then writes every packet that is ready. A frame can
  // yield no packet or several, since the encoder looks ahead and reorders.
  void send(AVFrame* f) {
    int e = avcodec_send_frame(ctx_, f);
    if (e < 0) throw ExportOutputError("the encoder refused a frame: " + averror(e));
    while ((e = avcodec_receive_packet(ctx_, packet_)) == 0) {
      // Packets come in the codec's time base and have to go out in the stream's, or the movie
      // would play at the wrong speed.
      av_packet_rescale_ts(packet_, ctx_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      const int w = av_interleaved_write_frame(fmt_, packet_);
      if (w < 0) throw ExportOutputError("cannot write the movie: " + averror(w));
    }
    // EAGAIN means the encoder wants another frame and EOF that the flush is complete; both are
    // the normal end of the loop.
    if (e != AVERROR(EAGAIN) && e != AVERROR_EOF) throw ExportOutputError("the encoder failed: " + averror(e));
  }

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* ctx_ = nullptr;
  AVStream* stream_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  int64_t next_ = 0;
  std::string codecName_;
};

// ---- the display ---------------------------------------------------------------------------------

/// The viewer's stored display as the tiles' display: windows to LUT records (gain = data high /
/// window high, offset = -window low, as the page sends them), hidden channels at gain 0, the
/// chosen colours, mono.
tqvserver::PictureDisplay displayOf(const nlohmann::json& stored, size_t comps, double dataHigh) {
  tqvserver::PictureDisplay d;
  const auto sd = tqvexport::readStoredDisplay(stored, comps);
  // Without a readable stored display the default one is returned, with no LUT records and no
  // channel selection.
  if (!sd) return d;
  nlohmann::json records = nlohmann::json::array();
  size_t shown = 0;
  std::optional<size_t> first;
  for (size_t c = 0; c < comps; ++c) {
    const tqvexport::StoredChannel& s = sd->channels[c];
    const double low = s.low.value_or(0.0);
    double high = s.high.value_or(dataHigh);
    // A window needs a high above its low, so an empty or reversed one becomes a very narrow one.
    // The next line then keeps a high of exactly 0 out of the division below.
    if (!(high > low)) high = low + 1e-9;
    if (high == 0) high = 1e-9;
    // With data up to 4095 and a window from 200 to 1000, the gain is 4095 / 1000 = 4.095 and the
    // offset -200. A hidden channel keeps its record, so that records stay aligned with channel
    // numbers.
    nlohmann::json rec = {{"gain", s.visible ? dataHigh / high : 0.0}, {"offset", -low}, {"gamma", s.gamma}};
    if (s.color) rec["color"] = *s.color;
    if (s.colormap) rec["colormap"] = *s.colormap;
    if (s.invert) rec["invert"] = true;
    records.push_back(rec);
    if (s.visible) {
      ++shown;
      if (!first) first = c;
    }
  }
  d.luts = tqvserver::classifyLuts(records);
  // A single visible channel is selected by its index. In mono the first visible channel is taken,
  // or channel 0 when none is visible. In all other cases both fields keep their defaults.
  if (shown == 1 || sd->mono) {
    d.selchannels = static_cast<int64_t>(first.value_or(0));
    d.channelInMono = sd->mono;
  }
  return d;
}

/// The binary layers the stored display shows ("bin") and their styles ("looks.layers": colour,
/// opacity, outline), as the tiles take them; none without a display.
struct LayerDisplay {
  // Bit i stands for layer i, so at most 64 layers can be chosen.
  uint64_t selbinaries = 0;
  std::vector<tqvserver::LayerStyle> styles;
};

LayerDisplay layersOf(const nlohmann::json& stored, size_t layerCount) {
  LayerDisplay d;
  if (!stored.is_object()) return d;
  // Entries that are not integers or name no existing layer are passed over. The limit of 64 also
  // keeps the shift defined. With three layers, [0, 2, 9] sets bits 0 and 2, which gives 5.
  if (const auto bin = stored.find("bin"); bin != stored.end() && bin->is_array())
    for (const auto& i : *bin)
      if (i.is_number_integer() && i.get<int64_t>() >= 0 && i.get<int64_t>() < 64 &&
          static_cast<size_t>(i.get<int64_t>()) < layerCount)
        d.selbinaries |= uint64_t{1} << i.get<int64_t>();
  if (const auto l = stored.find("looks"); l != stored.end() && l->is_object())
    if (const auto layers = l->find("layers"); layers != l->end() && layers->is_array()) {
      try {
        d.styles = tqvserver::classifyLayerStyles(*layers);
      } catch (const std::exception&) {
        d.styles.clear();  // a style the tiles would refuse: the layers' own colours
      }
    }
  return d;
}

// ---- annotations -------------------------------------------------------------------------------

/// Shapes drawn onto a picture: lines as capsules of a width, filled discs and triangles.
struct Pen {
  Picture& pic;
  std::array<uint8_t, 3> color;
  double half;  // half the line width

  void segment(double x0, double y0, double x1, double y1) { capsule(x0, y0, x1, y1, half); }
  /// The pixels whose centres lie within r of the segment.
  void capsule(double x0, double y0, double x1, double y1, double r) {
    // Only the box around the segment, widened by r and one spare pixel, is scanned; the loops
    // clip it to the picture, so shapes may lie partly or wholly outside.
    const int xa = static_cast<int>(std::floor(std::min(x0, x1) - r - 1));
    const int xb = static_cast<int>(std::ceil(std::max(x0, x1) + r + 1));
    const int ya = static_cast<int>(std::floor(std::min(y0, y1) - r - 1));
    const int yb = static_cast<int>(std::ceil(std::max(y0, y1) + r + 1));
    const double dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    for (int y = std::max(0, ya); y <= std::min<int>(static_cast<int>(pic.height) - 1, yb); ++y)
      for (int x = std::max(0, xa); x <= std::min<int>(static_cast<int>(pic.width) - 1, xb); ++x) {
        const double px = x + 0.5 - x0, py = y + 0.5 - y0;
        // t is the place on the segment nearest to the pixel's centre, 0 at the start and 1 at the
        // end. From (0,0) to (10,0), the centre (12.5, 0.5) gets t = 1 and a squared distance of
        // 6.25 + 0.25 = 6.5, so r = 2 leaves it unpainted. A segment without length keeps t at 0,
        // and the capsule becomes the circle that disc() draws.
        const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
        const double ex = px - t * dx, ey = py - t * dy;
        if (ex * ex + ey * ey <= r * r) std::memcpy(pic.at(x, y), color.data(), 3);
      }
  }
  void path(const std::vector<tqvannotations::Point>& p, bool closed) {
    // Written as i + 1 < size so that an empty list draws nothing instead of wrapping below zero.
    // Two points are not closed, since that would draw the same line again.
    for (size_t i = 0; i + 1 < p.size(); ++i) segment(p[i].x, p[i].y, p[i + 1].x, p[i + 1].y);
    if (closed && p.size() > 2) segment(p.back().x, p.back().y, p.front().x, p.front().y);
  }
  void disc(double cx, double cy, double radius) { capsule(cx, cy, cx, cy, radius); }
  void triangle(const std::array<tqvannotations::Point, 3>& t) {
    const double xa = std::min({t[0].x, t[1].x, t[2].x}), xb = std::max({t[0].x, t[1].x, t[2].x});
    const double ya = std::min({t[0].y, t[1].y, t[2].y}), yb = std::max({t[0].y, t[1].y, t[2].y});
    // Positive on one side of the line from a to b, negative on the other and zero on it.
    auto side = [](const tqvannotations::Point& a, const tqvannotations::Point& b, double x, double y) {
      return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    };
    for (int y = std::max(0, static_cast<int>(ya));
         y <= std::min<int>(static_cast<int>(pic.height) - 1, static_cast<int>(yb)); ++y)
      for (int x = std::max(0, static_cast<int>(xa));
           x <= std::min<int>(static_cast<int>(pic.width) - 1, static_cast<int>(xb)); ++x) {
        const double px = x + 0.5, py = y + 0.5;
        const double s0 = side(t[0], t[1], px, py), s1 = side(t[1], t[2], px, py), s2 = side(t[2], t[0], px, py);
        // Inside means on the same side of all three edges. Both signs are accepted, so the
        // corners may come in either turning direction.
        if ((s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0))
          std::memcpy(pic.at(x, y), color.data(), 3);
      }
  }
};

/// Whether an annotation belongs on the frame whose loop positions are `at` (by dimension name):
/// every position of its plane is the frame's (dimensions the file lacks are left aside).
bool onPlane(const tqvannotations::Annotation& a, const std::map<std::string, uint32_t>& at) {
  for (const auto& [dim, index] : a.plane) {
    // An annotation with an empty plane shows on every frame. On a frame at z = 2, t = 5, a plane
    // of z = 2 matches and one of z = 2, t = 4 does not.
    const auto it = at.find(dim);
    if (it != at.end() && static_cast<int64_t>(it->second) != index) return false;
  }
  return true;
}

/// The annotations of the frame drawn as the page draws them into saved pictures: 2 units wide,
/// points as discs, arrows with a filled head, texts in the annotation's colour. `toPic` maps
/// full-resolution image pixels to the picture; `unit` scales with the output.
void drawAnnotations(Picture& pic, const tqvannotations::AnnotationSet& set, const std::map<std::string, uint32_t>& at,
                     const std::function<tqvannotations::Point(tqvannotations::Point)>& toPic, double unit,
                     TextPainter* text) {
  using tqvannotations::Kind;
  for (const auto& a : set.items) {
    if (a.hidden || a.points.empty() || !onPlane(a, at)) continue;
    // The annotation's own colour comes first, then that of its class, then this default.
    uint32_t rgb = 0xffcc33;
    if (a.color) {
      rgb = *a.color;
    } else if (const auto c = set.classColors.find(a.cls); !a.cls.empty() && c != set.classColors.end()) {
      rgb = c->second;
    }
    // The casts keep the low eight bits, so 0xffcc33 splits into 255, 204, 51. Half a line is one
    // unit, which makes lines two units wide.
    Pen pen{pic, {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)}, unit};
    std::vector<tqvannotations::Point> p;
    for (const auto& q : a.points) p.push_back(toPic(q));
    switch (a.kind) {
      case Kind::text:
        if (text)
          text->draw(pic, a.text.empty() ? a.name : a.text, static_cast<int>(p[0].x),
                     static_cast<int>(p[0].y + 15 * unit), static_cast<int>(15 * unit), pen.color);
        break;
      case Kind::point:
        for (const auto& q : p) pen.disc(q.x, q.y, 4 * unit);
        break;
      case Kind::rect:
        // Two opposite corners, in any order, are spread to four. With fewer than two points
        // nothing is drawn.
        if (p.size() >= 2) pen.path({{p[0].x, p[0].y}, {p[1].x, p[0].y}, {p[1].x, p[1].y}, {p[0].x, p[1].y}}, true);
        break;
      case Kind::ellipse:
        if (p.size() >= 2) pen.path(tqvannotations::ellipseOutline(p[0], p[1], 96), true);
        break;
      case Kind::arrow:
        if (p.size() >= 2) {
          pen.segment(p[0].x, p[0].y, p[1].x, p[1].y);
          // The head is a triangle with its tip on the second point and two corners 12 units back,
          // 0.4 radians to each side of the shaft. With unit 1 and an arrow pointing right to
          // (100, 50), the corners lie near (88.9, 54.7) and (88.9, 45.3).
          const double ang = std::atan2(p[1].y - p[0].y, p[1].x - p[0].x), h = 12 * unit;
          pen.triangle({p[1], tqvannotations::Point{p[1].x - h * std::cos(ang - 0.4), p[1].y - h * std::sin(ang - 0.4)},
                        tqvannotations::Point{p[1].x - h * std::cos(ang + 0.4), p[1].y - h * std::sin(ang + 0.4)}});
        }
        break;
      case Kind::polygon:
        pen.path(p, true);
        break;
      default:  // line, polyline
        pen.path(p, false);
    }
  }
}

}  // namespace

// ---- public ------------------------------------------------------------------------------------

std::vector<size_t> realTimeFrames(const std::vector<double>& times, double speed, double fps) {
  std::vector<size_t> out;
  if (times.empty() || !(speed > 0) || !(fps > 0)) return out;
  const double t0 = times.front(), end = times.back();
  // i only moves forward, to the last source frame whose time has been reached. Times 0, 1, 3 at
  // speed 2 and 2 fps give movie times 0, 1, 2, 3 and frames 0, 1, 1, 2: slow stretches repeat
  // frames, and fast ones skip them.
  size_t i = 0;
  for (uint64_t k = 0;; ++k) {
    // Computed from k each time rather than summed up, so rounding errors do not build up over a
    // long movie.
    const double at = t0 + speed * static_cast<double>(k) / fps;
    while (i + 1 < times.size() && times[i + 1] <= at + 1e-9) ++i;
    out.push_back(i);
    // Ends with the first movie frame at or past the last source time, so the last source frame is
    // always reached unless the length limit stops the loop first.
    if (at >= end || out.size() > 1000000) break;
  }
  return out;
}

double roundLength(double maxUm) {
  if (!(maxUm > 0)) return 0;
  // The power of ten at or below the limit, which is then tried times 5, 2 and 1. For 37 it is 10:
  // 50 is too long, 20 fits.
  const double e = std::pow(10.0, std::floor(std::log10(maxUm)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * e <= maxUm) return m * e;
  // Reached only when rounding in log10 or pow leaves e slightly above maxUm.
  return e;
}

std::string clockText(double seconds, double span) {
  char buf[48];
  const double s = std::max(0.0, seconds);
  const auto whole = static_cast<long long>(std::floor(s));
  // The span of the whole movie decides the format, not the time shown, so the text keeps one
  // shape throughout. Under ten seconds tenths are shown: 75.3 has whole = 75 and 75.3 - 60 =
  // 15.3, giving 00:01:15.3. Otherwise fractions are cut off: 3725.9 gives 01:02:05.
  if (span < 10) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%04.1f", whole / 3600, (whole / 60) % 60, s - whole / 60 * 60);
  } else {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", whole / 3600, (whole / 60) % 60, whole % 60);
  }
  return buf;
}

MovieResult writeMovie(const std::string& in, const std::string& out, const MovieOptions& o) {
  const bool webm = out.size() >= 5 && out.compare(out.size() - 5, 5, ".webm") == 0;
  const bool mp4 =
      out.size() >= 4 && (out.compare(out.size() - 4, 4, ".mp4") == 0 || out.compare(out.size() - 4, 4, ".m4v") == 0);
  if (!webm && !mp4) throw MovieOptionError("the movie's name ends in .mp4 (H.264) or .webm (VP9)");
  if (o.step == 0) throw MovieOptionError("--step: at least 1");
  std::error_code ec;
  // An early check that spares a long encoding; the rename at the end decides, since the name may
  // be taken in the meantime.
  if (fs::exists(out, ec) && !o.force) throw ExportOutputError("already exists (--force replaces it)");

  const std::string abs = fs::absolute(in).string();
  auto provider = std::make_shared<tqvserver::WebTqvProvider>(abs);
  provider->open();
  const tqv::TqvReader& r = provider->reader();
  const tqv::ImageAttributes& a = r.imageAttributes();

  // The frames along the dimension, the other dimensions where `at` puts them.
  const tqv::LoopIndexes li = r.generateLoopIndexes(true);
  // li[s][k] is the position of sequence frame s along the dimension names[k]; the search below
  // and the overlays rely on these two orders matching.
  const std::vector<std::string> names = li.empty() ? std::vector<std::string>{} : li.dimnames();
  const auto dimAt = std::find(names.begin(), names.end(), o.dim);
  if (dimAt == names.end()) {
    std::string have;
    for (const auto& n : names) have += (have.empty() ? "" : ", ") + n;
    throw MovieOptionError("the file has no dimension " + o.dim + " (it has " + (have.empty() ? "none" : have) + ")");
  }
  const size_t d = static_cast<size_t>(dimAt - names.begin());
  for (const auto& [name, range] : o.at)
    if (std::find(names.begin(), names.end(), name) == names.end() || name == o.dim)
      throw MovieOptionError("--at: the file has no other dimension " + name);
  uint32_t size = 0;
  // The size is the highest position in use plus one. A file without loops has already been
  // refused above, so size is at least 1 and size - 1 cannot wrap.
  for (size_t s = 0; s < li.size(); ++s) size = std::max(size, li[s][d] + 1);
  const uint32_t from = o.range ? o.range->first : 0, to = o.range ? o.range->second : size - 1;
  if (to >= size || from > to)
    throw MovieOptionError("--range " + std::to_string(from) + "-" + std::to_string(to) + " is outside " + o.dim +
                           "=0-" + std::to_string(size - 1));
  std::vector<int64_t> seqs;  // per movie source frame
  std::vector<uint32_t> positions;
  // Both ends of the range count: 2 to 9 with a step of 3 gives 2, 5 and 8. Each position takes
  // the first frame that matches, and a position without one is left out, so seqs and positions
  // stay in step.
  for (uint32_t i = from; i <= to; i += o.step) {
    int64_t found = -1;
    // Loop rows beyond the file's frame count are not searched, so only frames the file counts can
    // be picked.
    for (size_t s = 0; s < li.size() && s < a.frameCount() && found < 0; ++s) {
      bool ok = li[s][d] == i;
      for (size_t k = 0; ok && k < names.size(); ++k) {
        if (k == d) continue;
        const auto it = o.at.find(names[k]);
        // Dimensions that were not named stay at position 0; of a range given for one, only its
        // first value is used.
        ok = li[s][k] == (it == o.at.end() ? 0u : it->second.first);
      }
      if (ok) found = static_cast<int64_t>(s);
    }
    if (found >= 0) {
      seqs.push_back(found);
      positions.push_back(i);
    }
  }
  if (seqs.empty()) throw MovieOptionError("no frame of the file is at the positions asked for");

  // The clock: frames per second, or the acquisition's own clock sped up.
  const std::vector<double> acq =
      r.chunker().hasChunk(tqv::TQV_CHUNK_NAME_AcqTimesCache) ? *r.acqTimes() : std::vector<double>{};
  auto secondsOf = [&](int64_t seq) -> std::optional<double> {
    if (seq < 0 || static_cast<size_t>(seq) >= acq.size() || acq.empty()) return std::nullopt;
    // Times count from the first frame of the movie, not of the file, and are divided by 1000 to
    // give seconds.
    return (acq[static_cast<size_t>(seq)] - acq[static_cast<size_t>(seqs.front())]) / 1000.0;
  };
  const double fps = o.fps.value_or(10.0);
  // Written as a negated condition so that NaN is refused as well.
  if (!(fps > 0 && fps <= 240)) throw MovieOptionError("--fps: from 0 to 240");
  std::vector<size_t> order;  // per movie frame, the source frame
  if (o.speed) {
    if (!(*o.speed > 0)) throw MovieOptionError("--speed: a positive factor");
    std::vector<double> times;
    for (int64_t s : seqs) {
      const auto t = secondsOf(s);
      if (!t) throw MovieOptionError("--speed needs the file's acquisition times, which it does not hold");
      times.push_back(*t);
    }
    // realTimeFrames walks forward through the times, so equal or falling ones are refused before
    // it is called.
    for (size_t k = 1; k < times.size(); ++k)
      if (!(times[k] > times[k - 1])) throw MovieOptionError("--speed: the acquisition times do not rise");
    order = realTimeFrames(times, *o.speed, fps);
  } else {
    for (size_t k = 0; k < seqs.size(); ++k) order.push_back(k);
  }

  // The picture: the rectangle (or the whole frame) at the level, as the tiles read it; even
  // sides for yuv420p (a last black column or row where needed).
  const uint64_t down = uint64_t{1} << std::min<uint32_t>(o.level, 30);
  if (o.level >= 20 || std::max(a.width(), a.height()) / down < 16)
    throw MovieOptionError("--level " + std::to_string(o.level) + " leaves too few pixels");
  // Levels are named by the power of two their frame fits in (the full frame fits in 2^base).
  const int base = a.powSizeBase();
  if (static_cast<int>(o.level) > base)
    throw MovieOptionError("--level " + std::to_string(o.level) + " leaves too few pixels");
  // Level 0 is the default PyramidLevel, the full frame. Otherwise the power falls by one per
  // level: with base 11, level 2 asks for power 9.
  const tqvserver::PyramidLevel plevel =
      o.level == 0 ? tqvserver::PyramidLevel{} : tqvserver::levelOfPower(a, base - static_cast<int>(o.level));
  // Rounds down but never to zero, so a very narrow side still has one pixel: 5 at level 3 gives
  // 1.
  const int64_t levelW = static_cast<int64_t>(std::max<uint64_t>(1, a.width() / down));
  const int64_t levelH = static_cast<int64_t>(std::max<uint64_t>(1, a.height() / down));
  tqv::Rect area{0, 0, levelW, levelH};  // at the level
  double originX = 0, originY = 0;       // the full-resolution pixel at the picture's corner
  if (o.rect) {
    const auto [x, y, w, h] = *o.rect;
    // Compared with width - w rather than adding x + w, which could overflow for huge input.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > static_cast<int64_t>(a.width()) - w ||
        y > static_cast<int64_t>(a.height()) - h)
      throw MovieOptionError("--rect " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                             std::to_string(h) + " does not lie inside the image (" + std::to_string(a.width()) +
                             " x " + std::to_string(a.height()) + ")");
    const int64_t k = static_cast<int64_t>(down);
    // The rectangle is widened to whole pixels of the level: the start rounds down and the end up.
    // With k = 4, x = 10 and w = 100 give x0 = 2 and x1 = 113 / 4 = 28, so the picture covers
    // columns 8 to 111.
    const int64_t x0 = x / k, y0 = y / k;
    const int64_t x1 = std::min(levelW, (x + w + k - 1) / k), y1 = std::min(levelH, (y + h + k - 1) / k);
    area = {x0, y0, std::max<int64_t>(1, x1 - x0), std::max<int64_t>(1, y1 - y0)};
    if (area.w < 16 || area.h < 16)
      throw MovieOptionError("--rect leaves fewer than 16 pixels a side at level " + std::to_string(o.level));
    // The origin is the rounded corner, 8 instead of 10 in that example; using the corner asked
    // for would shift the annotations against the image.
    originX = static_cast<double>(x0 * k);
    originY = static_cast<double>(y0 * k);
  }
  const uint64_t tw = static_cast<uint64_t>(area.w), th = static_cast<uint64_t>(area.h);
  const uint32_t W = static_cast<uint32_t>(tw + (tw & 1)), H = static_cast<uint32_t>(th + (th & 1));
  const double dataHigh = r.imageDataRange().second;
  const tqvserver::PictureDisplay display =
      o.display ? displayOf(*o.display, a.componentCount(), dataHigh) : tqvserver::PictureDisplay{};
  const size_t layerCount = r.binaryRasterMetadata().size();
  const LayerDisplay layers = o.display ? layersOf(*o.display, layerCount) : LayerDisplay{};
  const tqvserver::ObjectTableSource tables = [&provider](uint64_t i, size_t layer) {
    return provider->object_table(static_cast<int64_t>(i), static_cast<int64_t>(layer));
  };
  std::optional<tqvserver::ProjectionAsk> projection;
  if (o.projection) {
    if (o.projection->dim == o.dim)
      throw MovieOptionError("the projection runs along " + o.dim + ", the dimension the movie runs along");
    if (std::find(names.begin(), names.end(), o.projection->dim) == names.end())
      throw MovieOptionError("the file has no dimension " + o.projection->dim + " to project along");
    // An unknown method name surfaces as an option error, like the other wrong choices.
    try {
      projection = tqvserver::ProjectionAsk{o.projection->dim, o.projection->from, o.projection->to,
                                            tqvserver::projectionMethodNamed(o.projection->method)};
    } catch (const std::exception& e) {
      throw MovieOptionError(e.what());
    }
  }
  tqvannotations::AnnotationSet annotations;
  if (o.annotations)
    if (const auto stored = tqvserver::storedAnnotationsOf(r, tqvannotations::kMaxTextBytes)) {
      try {
        annotations = tqvannotations::fromJson(*stored);
      } catch (const std::exception&) {
        annotations = {};  // an unreadable record: a movie without them, as the viewer shows none
      }
    }
  // A pixel of the level covers `down` full pixels, so 0.325 at level 2 becomes 1.3. Zero stands
  // for an uncalibrated file and turns the scale bar off.
  const double umPerPixel = r.pictureMetadata().bCalibrated && r.pictureMetadata().dCalibration > 0
                                ? r.pictureMetadata().dCalibration * static_cast<double>(down)
                                : 0;
  std::optional<double> zStep;
  if (auto exp = r.experiment())
    if (const tqv::ExperimentLevel* z = exp->findLevel(tqv::ExperimentLoopType::eEtZStackLoop))
      if (const auto* zl = z->uLoopPars.get<tqv::ExperimentZStackLoop>())
        if (zl->dZStep > 0) zStep = zl->dZStep;

  std::optional<size_t> zDim;
  if (const auto z = std::find(names.begin(), names.end(), "z"); z != names.end())
    zDim = static_cast<size_t>(z - names.begin());
  // Made only when something may need text, so a movie without overlays or annotations does not
  // need the font. The conditions have to cover each use of text-> in renderPicture.
  std::unique_ptr<TextPainter> text;
  if (o.timestamp || o.zPosition || o.scaleBar || o.legend || !o.title.empty() || !annotations.items.empty())
    text = std::make_unique<TextPainter>();
  // At 1080 pixels on the shorter side the text is 38 pixels high and the margin 19; below 280 the
  // minimum of 10 applies.
  const int px = std::max(10, static_cast<int>(std::min(W, H) / 28));  // text scaled with the output
  const int pad = px / 2;
  const double span = acq.empty() ? 0 : secondsOf(seqs.back()).value_or(0);
  const auto names2 = r.pictureMetadata().componentNames();
  const auto colors = r.pictureMetadata().componentColors();

  // The temporary file next to OUT, renamed when complete.
  const fs::path target(out);
  // The same folder means the same file system, which the final rename needs. A bare file name has
  // no parent and uses the current folder.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl =
      (dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkstemp creates the file and puts its real name into tmpl. The descriptor is closed at once,
  // as the encoder opens the file by name.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw ExportOutputError("cannot create a file in " + dir.string() + ": " + std::strerror(errno));
  ::close(fd);
  // Removes the partial file on any exit by exception until keep is set. It is declared before the
  // encoder and so outlives it, which means the file is closed before it is unlinked.
  struct Remove {
    std::string path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } tmp{tmpl};

  MovieResult result;
  {
    Encoder enc(tmp.path, webm, W, H, fps, o.quality);
    // Each source frame is rendered (with its overlays) on a worker while the encoder takes the
    // frames before it: a window of frames ahead, so memory does not grow with the movie.
    auto renderPicture = [&](size_t src) {
      // This runs on several workers at once. Each call fills a Picture of its own and only reads
      // the captured set-up, which must not change while the pool runs.
      Picture pic;
      pic.width = W;
      pic.height = H;
      // Starts black, so the column or row added to make a side even stays black where the tile
      // has no pixel.
      pic.rgb.assign(size_t{W} * H * 3, 0);
      const int64_t seq = seqs[src];
      const tqvserver::PictureRendering pr = tqvserver::pictureRendering(*provider, seq, display);
      // The tile steps over the picture's rectangle: channels (or their projection), layers.
      const tqvserver::TilePlace place{static_cast<uint64_t>(seq), plevel, area};
      tqvserver::TileItems items;
      if (projection) {
        // Only the channels are projected; the binary layers still come from the frame itself.
        items.channels = tqvserver::projectRect(r, li, place.index, plevel, area, *projection);
        tqvserver::readLayers(r, place, layers.selbinaries, layers.styles, items, &tables);
      } else {
        items = tqvserver::readChannelsAndLayers(r, place, layers.selbinaries, layers.styles, &tables);
      }
      tqvserver::TileLook look = pr.look;
      look.layerStyles = layers.styles;
      const tqv::FrameView v = tqvserver::renderTile(items, pr.windows, look);
      for (uint64_t y = 0; y < v.height() && y < H; ++y)
        for (uint64_t x = 0; x < v.width() && x < W; ++x)
          for (uint64_t c = 0; c < 3; ++c)
            pic.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y))[c] = *v.ptr(y, x, c);
      if (!annotations.items.empty()) {
        std::map<std::string, uint32_t> at;
        for (size_t k = 0; k < names.size(); ++k) at[names[k]] = li[static_cast<size_t>(seq)][k];
        // From full pixels to picture pixels: with an origin of 8 and down = 4, x = 108 lands at
        // 25. The drawing unit below is the shorter side over 400, rounded and at least 1, so 1080
        // gives 3.
        const double scale = 1.0 / static_cast<double>(down);
        drawAnnotations(
            pic, annotations, at,
            [&](tqvannotations::Point q) {
              return tqvannotations::Point{(q.x - originX) * scale, (q.y - originY) * scale};
            },
            std::max(1.0, std::round(std::min(W, H) / 400.0)), text.get());
      }
      // The overlays, each in its corner.
      if (o.timestamp) {
        const auto t = secondsOf(seq);
        // Without acquisition times the label is the dimension's name and the position counted
        // from 1.
        const std::string s = t ? clockText(*t, span) : o.dim + " " + std::to_string(positions[src] + 1);
        text->draw(pic, s, pad, pad + px, px, {255, 255, 255});
      }
      if (o.zPosition && zStep && zDim) {
        char s[48];
        // The height is the plane's index times the step, so plane 4 at 0.5 shows 2.00. It is
        // measured from plane 0, not from the stage's zero.
        std::snprintf(s, sizeof s, "z %.2f \xC2\xB5m", li[static_cast<size_t>(seq)][*zDim] * *zStep);
        const int w = text->width(s, px);
        text->draw(pic, s, static_cast<int>(W) - w - pad, pad + px, px, {255, 255, 255});
      }
      if (!o.title.empty()) {
        const int w = text->width(o.title, px);
        text->draw(pic, o.title, (static_cast<int>(W) - w) / 2, pad + px, px, {255, 255, 255});
      }
      if (o.scaleBar && umPerPixel > 0) {
        // The bar takes at most a fifth of the width. At W = 1000 and 0.65 µm a pixel the limit is
        // 130, the round length 100 and the bar 154 pixels.
        const double len = roundLength(W / 5.0 * umPerPixel);
        const int bar = static_cast<int>(std::lround(len / umPerPixel));
        const int bh = std::max(3, px / 4);
        const int x0 = static_cast<int>(W) - bar - pad, y0 = static_cast<int>(H) - pad - bh;
        // A black rectangle one pixel larger on each side outlines the white bar, so that it shows
        // on bright pictures too.
        pic.fill(x0 - 1, y0 - 1, bar + 2, bh + 2, {0, 0, 0});
        pic.fill(x0, y0, bar, bh, {255, 255, 255});
        char label[32];
        std::snprintf(label, sizeof label, "%g \xC2\xB5m", len);
        const int lw = text->width(label, px);
        text->draw(pic, label, x0 + (bar - lw) / 2, y0 - pad / 2, px, {255, 255, 255});
      }
      if (o.legend) {
        int y = static_cast<int>(H) - pad;
        // Drawn from the bottom up starting with the last channel, so the list reads in channel
        // order from the top. Testing c-- > 0 stops the unsigned counter at zero. A channel
        // without a colour is written in white.
        for (size_t c = names2.size(); c-- > 0;) {
          std::array<uint8_t, 3> col{255, 255, 255};
          if (c < colors.size())
            for (int i = 0; i < 3; ++i)
              col[i] = static_cast<uint8_t>(std::lround(std::clamp(colors[c][i], 0.0, 1.0) * 255));
          text->draw(pic, names2[c], pad, y, px, col);
          y -= px + pad / 2;
        }
      }

      return pic;
    };
    // A fixed set of workers (threads of their own would each keep a memory arena of their own).
    const size_t workers = std::max<size_t>(2, std::thread::hardware_concurrency());
    // At most this many pictures are waiting or being rendered at once; with 8 workers that is 16.
    // hardware_concurrency may return 0, hence at least two workers.
    const size_t ahead = workers * 2;
    std::mutex queueLock;
    std::condition_variable queueReady;
    std::deque<std::pair<size_t, std::shared_ptr<std::promise<Picture>>>> queue;
    bool stop = false;
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (;;) {
          std::pair<size_t, std::shared_ptr<std::promise<Picture>>> job;
          {
            std::unique_lock lock(queueLock);
            // Wakes for work or for the end. A worker leaves only when the queue is empty, which
            // is why Joiner clears the queue as it sets stop.
            queueReady.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty()) return;
            job = std::move(queue.front());
            queue.pop_front();
          }
          try {
            job.second->set_value(renderPicture(job.first));
          } catch (...) {
            // An exception leaving a thread would end the process. Stored in the promise, it is
            // thrown again in the calling thread by get().
            job.second->set_exception(std::current_exception());
          }
        }
      });
    // Ends the pool on every way out, including an exception from the encoder or the progress
    // callback. It is declared after the queue, lock and pool, so it is destroyed first and joins
    // the workers while those still exist. Frames not yet begun are dropped; those in progress are
    // waited for.
    struct Joiner {
      std::vector<std::thread>& pool;
      std::mutex& lock;
      std::condition_variable& ready;
      bool& stop;
      std::deque<std::pair<size_t, std::shared_ptr<std::promise<Picture>>>>& queue;
      ~Joiner() {
        {
          std::lock_guard l(lock);
          stop = true;
          queue.clear();
        }
        ready.notify_all();
        for (auto& t : pool) t.join();
      }
    } joiner{pool, queueLock, queueReady, stop, queue};
    std::map<size_t, std::future<Picture>> pending;  // source frame → its picture on the way
    auto start = [&](size_t src) {
      auto promise = std::make_shared<std::promise<Picture>>();
      // The future is taken before the promise moves into the queue. Only the calling thread
      // touches pending, so it needs no lock, while the queue does.
      auto it = pending.emplace(src, promise->get_future()).first;
      {
        std::lock_guard l(queueLock);
        queue.emplace_back(src, std::move(promise));
      }
      queueReady.notify_one();
      return it;
    };
    size_t nextToStart = 0;  // position in `order` of the next frame to start
    Picture current;
    // No source frame has this number, so the first movie frame always fetches its picture.
    size_t shownSrc = SIZE_MAX;
    for (size_t k = 0; k < order.size(); ++k) {
      // Start the frames the next movie frames need, up to the window.
      while (nextToStart < order.size() && pending.size() < ahead) {
        const size_t src = order[nextToStart++];
        // A frame that is on show or already on its way is not rendered again. For the order 0, 1,
        // 1, 2 three pictures are rendered and four frames encoded, the third reusing `current`.
        if (src != shownSrc && !pending.count(src)) start(src);
      }
      const size_t src = order[k];
      if (src != shownSrc) {
        auto it = pending.find(src);
        if (it == pending.end()) it = start(src);
        // Waits for this very picture, so frames reach the encoder in movie order although workers
        // finish in any order.
        current = it->second.get();
        pending.erase(it);
        shownSrc = src;
        ++result.sourceFrames;
      }
      enc.add(current);
      // Reported after the frame went to the encoder, counting from 1. If the callback throws, the
      // workers are joined and the temporary file is removed on the way out.
      if (o.progress) o.progress(k + 1, order.size());
      r.check_unchanged();
    }
    // Has to come before the size is read and the file renamed, as the last packets and the
    // trailer are written only now.
    enc.finish();
    result.codec = enc.codecName();
  }
  result.frames = order.size();
  result.width = W;
  result.height = H;
  result.fps = fps;
  result.bytes = fs::file_size(tmp.path, ec);
  // With RENAME_NOREPLACE the check and the rename are one step: a file that appeared under this
  // name during the encoding is kept, and the call fails with EEXIST. With force, rename replaces
  // it.
  const int rc = o.force ? ::rename(tmp.path.c_str(), out.c_str())
                         : ::renameat2(AT_FDCWD, tmp.path.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    if (errno == EEXIST) throw ExportOutputError("already exists (--force replaces it)");
    throw ExportOutputError(std::string("cannot rename the finished movie: ") + std::strerror(errno));
  }
  // Set only after the rename has succeeded; a failed rename still removes the temporary file.
  tmp.keep = true;
  return result;
}

}  // namespace tqvmovie
