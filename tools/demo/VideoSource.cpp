/*
 * Supplies the demo's pictures through the VideoSource interface from three kinds of source. One
 * is a generated test pattern drawn into BGRA with a small bitmap font, one a raw BGRA file read
 * picture by picture, and one a Y4M file read as I420 planes. The opening functions check the
 * input, and for Y4M they index each complete picture's data offset up front, so Next only seeks
 * and reads. Each Next call fills the SourcePicture it is given and resizes its buffers. A failure
 * is reported through the error text, and the file sources wrap back to their first picture after
 * the last.
 */
#include "VideoSource.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Text.h"

namespace demo {

namespace {

// ---------------------------------------------------------------------------
// A 5x7 bitmap font: digits, the upper-case letters and a few signs.

struct Glyph {
  // The character this glyph draws; lookup compares it with upper-cased input.
  char c;
  // Seven strings of five characters, top row first; '#' marks a lit cell, and anything else stays
  // blank.
  const char* rows[7];
};

const Glyph kFont[] = {
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
    {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
    {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
    {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
    {'G', {" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"}},
    {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
    {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
    {'N', {"#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
    {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "}},
    {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
    {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
    {':', {"     ", "  #  ", "  #  ", "     ", "  #  ", "  #  ", "     "}},
    {'.', {"     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "}},
    {'-', {"     ", "     ", "     ", "#####", "     ", "     ", "     "}},
    {'/', {"    #", "    #", "   # ", "  #  ", " #   ", "#    ", "#    "}},
};

// Lower-case letters are folded to upper case before the linear search. A character with no entry
// returns null, so Text draws nothing for it but still advances.
const Glyph* FindGlyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& glyph : kFont) {
    if (glyph.c == c) return &glyph;
  }
  return nullptr;  // drawn as a blank
}

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// One cell wider than a glyph, which leaves a one-cell gap between characters.
constexpr int kGlyphAdvance = 6;

// Stored in b, g, r order to match the BGRA bytes it is written into.
struct Color {
  uint8_t b, g, r;
};

// A BGRA canvas with clipped drawing.
class Canvas {
 public:
  Canvas(uint8_t* pixels, int width, int height)
      : pixels_(pixels), width_(width), height_(height) {}

  // Clips the rectangle to the canvas, so one lying wholly outside gives an empty range and draws
  // nothing. Alpha is always written as 255.
  void FillRect(int x, int y, int w, int h, Color color) {
    const int x0 = x < 0 ? 0 : x;
    const int y0 = y < 0 ? 0 : y;
    const int x1 = x + w > width_ ? width_ : x + w;
    const int y1 = y + h > height_ ? height_ : y + h;
    for (int row = y0; row < y1; ++row) {
      // Byte offset of the row's first clipped pixel at 4 bytes a pixel, computed in long so that
      // row times width is not done in int.
      uint8_t* p = pixels_ + (static_cast<long>(row) * width_ + x0) * 4;
      for (int col = x0; col < x1; ++col, p += 4) {
        p[0] = color.b;
        p[1] = color.g;
        p[2] = color.r;
        p[3] = 255;
      }
    }
  }

  // Each lit cell becomes a scale-by-scale square, so at scale 3 a character covers 15x21 pixels;
  // FillRect clips whatever falls outside.
  void Text(int x, int y, int scale, const std::string& text, Color color) {
    for (char c : text) {
      if (const Glyph* glyph = FindGlyph(c)) {
        for (int gy = 0; gy < kGlyphHeight; ++gy) {
          for (int gx = 0; gx < kGlyphWidth; ++gx) {
            if (glyph->rows[gy][gx] == '#') {
              FillRect(x + gx * scale, y + gy * scale, scale, scale, color);
            }
          }
        }
      }
      x += kGlyphAdvance * scale;
    }
  }

  // Width of the drawn text without the gap after the last character: 3 characters at scale 2 give
  // 3*6*2-2 = 34 pixels.
  static int TextWidth(const std::string& text, int scale) {
    return text.empty() ? 0
                        : static_cast<int>(text.size()) * kGlyphAdvance * scale - scale;
  }

 private:
  uint8_t* pixels_;
  int width_;
  int height_;
};

// ---------------------------------------------------------------------------

// Scrolling colour bars over a grey ramp and a bouncing box, with the frame
// number and the run's clock in the middle.
class PatternSource final : public VideoSource {
 public:
  // The frame splits into bars over two thirds of the height, a ramp over a third of the rest, and
  // the strip below. At 720 rows that is 480 rows of bars, 80 of ramp and 160 of strip, with text
  // scales 9 and 4. Both scales are at least 1.
  PatternSource(int width, int height, int fps) : width_(width), height_(height), fps_(fps) {
    bars_rows_ = height * 2 / 3;
    ramp_rows_ = (height - bars_rows_) / 3;
    big_scale_ = height / 80 > 1 ? height / 80 : 1;
    small_scale_ = big_scale_ / 2 > 1 ? big_scale_ / 2 : 1;
    label_ = Format("CASTVAULT DEMO  %dX%d  %d FPS", width, height, fps);
  }

  int width() const override { return width_; }
  int height() const override { return height_; }
  int frame_rate() const override { return fps_; }
  std::string Describe() const override {
    return Format("test pattern %dx%d with a running clock", width_, height_);
  }

  bool Next(int64_t frame_number, int64_t clock_ms, SourcePicture* picture,
            std::string* /*error*/) override {
    picture->i420 = false;
    picture->width = width_;
    picture->height = height_;
    const size_t row_bytes = static_cast<size_t>(width_) * 4;
    picture->bgra.resize(row_bytes * height_);
    uint8_t* pixels = picture->bgra.data();

    // 75% colour bars, scrolling left by 4 pixels a picture.
    static const Color kBars[] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                  {191, 0, 191},   {0, 0, 191},   {191, 0, 0}};
    // Only the first row is computed. The offset shifts each column's bar so the bars move 4
    // pixels a picture and wrap after a full width; at width 1280, column x takes bar
    // ((x+offset)%1280)*7/1280, which is 0 to 6.
    const int64_t offset = (frame_number * 4) % width_;
    for (int x = 0; x < width_; ++x) {
      const int bar = static_cast<int>(((x + offset) % width_) * 7 / width_);
      uint8_t* p = pixels + x * 4;
      p[0] = kBars[bar].b;
      p[1] = kBars[bar].g;
      p[2] = kBars[bar].r;
      p[3] = 255;
    }
    // The remaining rows of the bars are copies of the first.
    for (int row = 1; row < bars_rows_; ++row) {
      std::memcpy(pixels + row * row_bytes, pixels, row_bytes);
    }

    // Grey ramp, scrolling right.
    uint8_t* ramp = pixels + static_cast<size_t>(bars_rows_) * row_bytes;
    const int64_t ramp_offset = (frame_number * 2) % width_;
    for (int x = 0; x < width_; ++x) {
      // The level climbs from 0 at the shifted start to 255 at the column before it; adding width_
      // keeps the operand non-negative since ramp_offset is below width_.
      const auto level =
          static_cast<uint8_t>(((x - ramp_offset + width_) % width_) * 255 / (width_ - 1));
      uint8_t* p = ramp + x * 4;
      p[0] = p[1] = p[2] = level;
      p[3] = 255;
    }
    for (int row = 1; row < ramp_rows_; ++row) {
      std::memcpy(ramp + row * row_bytes, ramp, row_bytes);
    }

    // Dark strip with a box bouncing from side to side.
    Canvas canvas(pixels, width_, height_);
    const int strip_top = bars_rows_ + ramp_rows_;
    const int strip_rows = height_ - strip_top;
    canvas.FillRect(0, strip_top, width_, strip_rows, {24, 24, 24});
    // The box is three fifths of the strip high. travel is how far it can move, at least 1 so the
    // modulo below never divides by zero.
    const int box = strip_rows * 3 / 5;
    const int travel = width_ - box > 1 ? width_ - box : 1;
    // The position runs over 0..2*travel and folds back past travel, so the box moves right 8
    // pixels a picture and then back left. With travel 100, picture 15 gives 120, which folds to
    // 80.
    int64_t position = (frame_number * 8) % (2 * travel);
    if (position > travel) position = 2 * travel - position;
    canvas.FillRect(static_cast<int>(position), strip_top + (strip_rows - box) / 2, box, box,
                    {240, 240, 240});

    // Label, frame number and clock.
    const int margin = small_scale_ * 4;
    // A black box in the top-left corner, the label's width and height plus a margin on each side.
    canvas.FillRect(0, 0, Canvas::TextWidth(label_, small_scale_) + 2 * margin,
                    kGlyphHeight * small_scale_ + 2 * margin, {0, 0, 0});
    canvas.Text(margin, margin, small_scale_, label_, {255, 255, 255});

    const std::string frame_text = Format("FRAME %06lld", static_cast<long long>(frame_number));
    const std::string clock_text = FormatClock(clock_ms);
    const int frame_w = Canvas::TextWidth(frame_text, small_scale_);
    const int clock_w = Canvas::TextWidth(clock_text, big_scale_);
    // The centre panel is as wide as the wider text plus two margins on each side and is centred
    // over the bars, not over the whole frame. The clock, at the large scale, sits one small glyph
    // height below the frame number.
    const int panel_w = (frame_w > clock_w ? frame_w : clock_w) + 4 * margin;
    const int gap = kGlyphHeight * small_scale_;
    const int panel_h = kGlyphHeight * (small_scale_ + big_scale_) + gap + 4 * margin;
    const int panel_x = (width_ - panel_w) / 2;
    const int panel_y = (bars_rows_ - panel_h) / 2;
    canvas.FillRect(panel_x, panel_y, panel_w, panel_h, {0, 0, 0});
    canvas.Text(panel_x + (panel_w - frame_w) / 2, panel_y + 2 * margin, small_scale_,
                frame_text, {0, 255, 255});
    canvas.Text(panel_x + (panel_w - clock_w) / 2,
                panel_y + 2 * margin + kGlyphHeight * small_scale_ + gap, big_scale_, clock_text,
                {255, 255, 255});
    return true;
  }

 private:
  const int width_;
  const int height_;
  const int fps_;
  int bars_rows_ = 0;
  int ramp_rows_ = 0;
  int big_scale_ = 1;
  int small_scale_ = 1;
  std::string label_;
};

// ---------------------------------------------------------------------------

struct FileCloser {
  // Lets unique_ptr close the file; fclose is skipped for null.
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading; its size in *size.
FilePtr OpenInput(const std::string& path, int64_t* size, std::string* error) {
  // stat comes first so that a directory or device is refused with its own message before fopen.
  // The size it gives is what the callers use to count pictures.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    *error = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    *error = Format("cannot read %s: not a regular file", path.c_str());
    return nullptr;
  }
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *error = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  *size = static_cast<int64_t>(info.st_size);
  return file;
}

class RawBgraSource final : public VideoSource {
 public:
  RawBgraSource(FilePtr file, std::string path, int width, int height, int64_t frames)
      : file_(std::move(file)), path_(std::move(path)), width_(width), height_(height),
        frames_(frames) {}

  int width() const override { return width_; }
  int height() const override { return height_; }
  std::string Describe() const override {
    return Format("raw BGRA %s, %lld pictures of %dx%d (looped)", path_.c_str(),
                  static_cast<long long>(frames_), width_, height_);
  }

  bool Next(int64_t /*frame_number*/, int64_t /*clock_ms*/, SourcePicture* picture,
            std::string* error) override {
    // Pictures are read in sequence; once frames_ pictures have been read, the file is rewound and
    // loops. frame_number and clock_ms play no part, so the picture depends only on how many calls
    // came before.
    const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
    picture->i420 = false;
    picture->width = width_;
    picture->height = height_;
    picture->bgra.resize(bytes);
    if (next_ >= frames_) {
      next_ = 0;
      if (fseeko(file_.get(), 0, SEEK_SET) != 0) {
        *error = Format("cannot rewind %s: %s", path_.c_str(), std::strerror(errno));
        return false;
      }
    }
    // A short read fails the call without advancing next_.
    if (std::fread(picture->bgra.data(), 1, bytes, file_.get()) != bytes) {
      *error = Format("cannot read picture %lld of %s", static_cast<long long>(next_),
                      path_.c_str());
      return false;
    }
    ++next_;
    return true;
  }

 private:
  FilePtr file_;
  const std::string path_;
  const int width_;
  const int height_;
  const int64_t frames_;
  int64_t next_ = 0;
};

class Y4mSource final : public VideoSource {
 public:
  Y4mSource(FilePtr file, std::string path, int width, int height, int fps,
            std::vector<int64_t> offsets)
      : file_(std::move(file)), path_(std::move(path)), width_(width), height_(height),
        fps_(fps), offsets_(std::move(offsets)) {}

  int width() const override { return width_; }
  int height() const override { return height_; }
  int frame_rate() const override { return fps_; }
  std::string Describe() const override {
    return Format("Y4M %s, %zu pictures of %dx%d (looped)", path_.c_str(), offsets_.size(),
                  width_, height_);
  }

  bool Next(int64_t /*frame_number*/, int64_t /*clock_ms*/, SourcePicture* picture,
            std::string* error) override {
    const size_t luma = static_cast<size_t>(width_) * height_;
    // The chroma planes are a quarter of the luma size for 4:2:0, and the opener allows only even
    // sides: 1280x720 gives 921600 luma bytes and 230400 for each of U and V.
    const size_t chroma = static_cast<size_t>(width_ / 2) * (height_ / 2);
    picture->i420 = true;
    picture->width = width_;
    picture->height = height_;
    picture->y.resize(luma);
    picture->u.resize(chroma);
    picture->v.resize(chroma);
    // Each call seeks to the picture's recorded offset, so the read does not depend on where the
    // last one stopped; next_ stays in range because the opener refuses files with no complete
    // picture.
    const int64_t offset = offsets_[next_];
    if (fseeko(file_.get(), offset, SEEK_SET) != 0 ||
        std::fread(picture->y.data(), 1, luma, file_.get()) != luma ||
        std::fread(picture->u.data(), 1, chroma, file_.get()) != chroma ||
        std::fread(picture->v.data(), 1, chroma, file_.get()) != chroma) {
      *error = Format("cannot read picture %zu of %s", next_, path_.c_str());
      return false;
    }
    // After the last picture the index wraps to the first.
    next_ = (next_ + 1) % offsets_.size();
    return true;
  }

 private:
  FilePtr file_;
  const std::string path_;
  const int width_;
  const int height_;
  const int fps_;
  const std::vector<int64_t> offsets_;  // file offset of every picture's data
  size_t next_ = 0;
};

// Reads up to the next '\n' (not stored); false at the end of the file or
// when the line is longer than max_chars.
bool ReadLine(std::FILE* file, size_t max_chars, std::string* line) {
  // Reads a byte at a time. A line is refused once it would exceed max_chars, and a last line
  // without '\n' counts as the end of the file.
  line->clear();
  while (true) {
    const int c = std::fgetc(file);
    if (c == EOF) return false;
    if (c == '\n') return true;
    if (line->size() >= max_chars) return false;
    line->push_back(static_cast<char>(c));
  }
}

}  // namespace

std::unique_ptr<VideoSource> MakePatternSource(int width, int height, int fps) {
  return std::make_unique<PatternSource>(width, height, fps);
}

// The raw file carries no size, so width and height come from the caller and fix the picture size
// in bytes.
std::unique_ptr<VideoSource> OpenRawBgraSource(const std::string& path, int width, int height,
                                               std::string* error) {
  int64_t size = 0;
  FilePtr file = OpenInput(path, &size, error);
  if (!file) return nullptr;
  const int64_t frame_bytes = static_cast<int64_t>(width) * height * 4;
  // Bytes beyond the last whole picture are ignored: a 1280x720 picture is 3686400 bytes, so a
  // file of 10000000 bytes holds 2 pictures.
  const int64_t frames = size / frame_bytes;
  if (frames < 1) {
    *error = Format("%s holds %lld bytes, less than one %dx%d BGRA picture (%lld bytes); "
                    "give the pictures' size with --size",
                    path.c_str(), static_cast<long long>(size), width, height,
                    static_cast<long long>(frame_bytes));
    return nullptr;
  }
  return std::make_unique<RawBgraSource>(std::move(file), path, width, height, frames);
}

std::unique_ptr<VideoSource> OpenY4mSource(const std::string& path, std::string* error) {
  int64_t size = 0;
  FilePtr file = OpenInput(path, &size, error);
  if (!file) return nullptr;
  std::string header;
  // The first line must begin with "YUV4MPEG2 ", including the space; the parameters follow as
  // space-separated tokens, each named by its first letter.
  if (!ReadLine(file.get(), 4096, &header) || header.compare(0, 10, "YUV4MPEG2 ") != 0) {
    *error = Format("%s is not a Y4M file (no YUV4MPEG2 header)", path.c_str());
    return nullptr;
  }
  int64_t width = 0;
  int64_t height = 0;
  int fps = 0;
  std::string colorspace = "420";
  std::istringstream tokens(header.substr(10));
  std::string token;
  while (tokens >> token) {
    // The token's first character selects the parameter and the rest is its value, so "W1280" sets
    // the width to 1280. A side out of 1..16384 resets to 0, which the check below refuses, and a
    // repeated token overrides an earlier one.
    const std::string value = token.substr(1);
    switch (token[0]) {
      case 'W':
        if (!ParseInt(value, 1, 16384, &width)) width = 0;
        break;
      case 'H':
        if (!ParseInt(value, 1, 16384, &height)) height = 0;
        break;
      case 'F': {
        const size_t colon = value.find(':');
        int64_t num = 0;
        int64_t den = 0;
        if (colon != std::string::npos && ParseInt(value.substr(0, colon), 1, 1000000000, &num) &&
            ParseInt(value.substr(colon + 1), 1, 1000000000, &den)) {
          // num:den is rounded to the nearest whole rate and clamped to 1..240: 30000:1001 gives
          // (30000+500)/1001 = 30. fps stays 0 when F is missing or malformed.
          const int64_t rounded = (num + den / 2) / den;
          fps = static_cast<int>(rounded < 1 ? 1 : (rounded > 240 ? 240 : rounded));
        }
        break;
      }
      case 'C':
        colorspace = value;
        break;
      default:
        break;  // interlacing, aspect ratio and comments do not matter here
    }
  }
  // The sides are checked only after all tokens are read, so the order of the tokens does not
  // matter.
  if (width < 16 || height < 16) {
    *error = Format("%s: the Y4M header has no usable W and H (16 pixels at least)", path.c_str());
    return nullptr;
  }
  // Only the 8-bit 4:2:0 colour-space tags are accepted; with no C token the default is 420.
  if (colorspace != "420" && colorspace != "420jpeg" && colorspace != "420paldv" &&
      colorspace != "420mpeg2") {
    *error = Format("%s: colour space C%s is not supported; only 8-bit 4:2:0 Y4M is",
                    path.c_str(), colorspace.c_str());
    return nullptr;
  }
  if (width % 2 != 0 || height % 2 != 0) {
    *error = Format("%s: %lldx%lld has an odd side; only even sizes are supported", path.c_str(),
                    static_cast<long long>(width), static_cast<long long>(height));
    return nullptr;
  }
  // Each picture's data is a luma plane plus two quarter-size chroma planes, so width*height*3/2
  // bytes.
  const int64_t frame_bytes = width * height * 3 / 2;
  std::vector<int64_t> offsets;
  std::string frame_header;
  // Indexes the file once. For each picture it records where the data begins after its FRAME line
  // and seeks past the data, stopping at the end of the file, at a cut-off picture, or when a seek
  // fails.
  while (true) {
    const int64_t at = ftello(file.get());
    if (!ReadLine(file.get(), 4096, &frame_header)) break;
    // A line that does not begin with FRAME where a picture header belongs rejects the whole file,
    // naming that line's byte position.
    if (frame_header.compare(0, 5, "FRAME") != 0) {
      *error = Format("%s: malformed picture header at byte %lld", path.c_str(),
                      static_cast<long long>(at));
      return nullptr;
    }
    const int64_t data = ftello(file.get());
    if (data + frame_bytes > size) break;  // a cut-off last picture is left out
    offsets.push_back(data);
    if (fseeko(file.get(), frame_bytes, SEEK_CUR) != 0) break;
  }
  // A header with no complete picture is refused, which keeps Y4mSource's list of offsets
  // non-empty.
  if (offsets.empty()) {
    *error = Format("%s holds no complete picture", path.c_str());
    return nullptr;
  }
  return std::make_unique<Y4mSource>(std::move(file), path, static_cast<int>(width),
                                     static_cast<int>(height), fps, std::move(offsets));
}

}  // namespace demo
