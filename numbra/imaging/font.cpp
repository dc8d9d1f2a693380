// FreeType fonts: loading, the process-wide cache, measuring, and the fontconfig lookups.
#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_SIZES_H

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "numbra/imaging/ft_font.h"
#include "numbra/imaging/utf8.h"
#include "numbra/support/errors.h"

// Bytes of a font compiled into the program; open_face reads them with FT_New_Memory_Face whenever
// it is given an empty path.
extern const unsigned char numbra_builtin_font[];
extern const std::size_t numbra_builtin_font_size;

namespace numbra::imaging {
namespace detail {
namespace {

// Glyphs are measured and drawn from the same outlines: light hinting snaps only the
// vertical edges to the pixel grid (crisp horizontal strokes) and leaves advances and
// horizontal positions as designed, so a measured box is where the ink lands.
constexpr FT_Int32 kLoadFlags = FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP;

// One library for the process, never destroyed (late threads may still draw). FreeType
// requires face creation and destruction to be serialised per library.
struct Library {
  std::mutex mutex;
  // Stays null if FT_Init_FreeType fails, and then open_face returns null for every request.
  FT_Library lib = nullptr;
};

Library& library() {
  // The Library is built once on first use (C++ guarantees this is thread-safe) and is
  // deliberately leaked, so no destructor runs at exit.
  static Library* l = [] {
    auto* p = new Library;
    if (FT_Init_FreeType(&p->lib) != 0) p->lib = nullptr;
    return p;
  }();
  return *l;
}

// Has the void(void*) signature Cairo expects for user-data destroy callbacks, and takes the
// library mutex because face destruction must be serialised with face creation.
void done_face(void* face) {
  std::lock_guard lock(library().mutex);
  FT_Done_Face(static_cast<FT_Face>(face));
}

// Only the address of this object matters, as Cairo's user-data key; its contents are never read.
const cairo_user_data_key_t kFaceKey{};

// An empty path selects the built-in font. Returns null on any FreeType error and for faces that
// are not scalable (bitmap-only), because sizes are later set to arbitrary point values. The
// caller owns a non-null result and closes it with done_face.
FT_Face open_face(const std::string& path, int face_index) {
  Library& l = library();
  std::lock_guard lock(l.mutex);
  if (!l.lib) return nullptr;
  FT_Face face = nullptr;
  FT_Error err = path.empty()
                     ? FT_New_Memory_Face(l.lib, numbra_builtin_font,
                                          static_cast<FT_Long>(numbra_builtin_font_size), face_index, &face)
                     : FT_New_Face(l.lib, path.c_str(), face_index, &face);
  if (err != 0) return nullptr;
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  return face;
}

bool set_size(FT_Face face, double size) {
  // FT_F26Dot6 counts 1/64 units, so a size of 12.5 becomes lround(800) = 800. At 72 dpi one point
  // is one pixel, so size is pixels per em. This sizes whichever size object is currently active
  // on the face.
  return FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(size * 64)), 72, 72) == 0;
}

}  // namespace

// Expects size_object already activated and sized (open_font does both), because the metrics are
// read from it here. The FreeType descender is negative below the baseline, so it is negated into
// a positive distance and clamped at 0.
FtFont::FtFont(SharedFace* face, FT_Size size_object, double size, std::string source)
    : size_(size), source_(std::move(source)), shared_(face), face_(face->measure), size_object_(size_object) {
  ascender_ = size_object_->metrics.ascender / 64.0;
  descender_ = -size_object_->metrics.descender / 64.0;
  if (descender_ < 0) descender_ = 0;
  kerning_ = FT_HAS_KERNING(face_);

  // The font matrix scales to size units per em to match FreeType's size. Metric hinting is off so
  // Cairo does not round advances, which keeps its glyph placement in agreement with the unrounded
  // linearHoriAdvance used by layout.
  cairo_matrix_t font_matrix, ctm;
  cairo_matrix_init_scale(&font_matrix, size, size);
  cairo_matrix_init_identity(&ctm);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  scaled_ = cairo_scaled_font_create(shared_->cairo_face, &font_matrix, &ctm, options);
  cairo_font_options_destroy(options);
}

FtFont::~FtFont() {
  cairo_scaled_font_destroy(scaled_);
  // Size objects hang off the measure face, which other FtFonts of the same file share, so the
  // size is freed under that face's mutex.
  std::lock_guard lock(shared_->mutex);
  FT_Done_Size(size_object_);
}

// The caller must hold shared_->mutex and have activated size_object_, as layout does. ASCII
// glyphs are cached in a flat array and others in a map. The slot is marked known before loading,
// so a glyph whose load fails is never retried.
const GlyphInfo& FtFont::glyph_locked(char32_t c) const {
  GlyphInfo* slot;
  if (c < 128) {
    if (ascii_known_[c]) return ascii_[c];
    slot = &ascii_[c];
    ascii_known_[c] = true;
  } else {
    auto it = glyphs_.find(c);
    if (it != glyphs_.end()) return it->second;
    slot = &glyphs_[c];
  }
  GlyphInfo& g = *slot;
  // Characters the face lacks get index 0, and that glyph is loaded and measured like any other.
  g.index = FT_Get_Char_Index(face_, c);
  if (FT_Load_Glyph(face_, g.index, kLoadFlags) == 0) {
    FT_GlyphSlot gs = face_->glyph;
    // linearHoriAdvance is unhinted 16.16 fixed point, so 0x000A8000 gives 10.5 pixels.
    g.advance = gs->linearHoriAdvance / 65536.0;
    // Outlines with no points, such as a space, keep their advance but get no ink box. The bbox is
    // in 26.6 units with y pointing up.
    if (gs->format == FT_GLYPH_FORMAT_OUTLINE && gs->outline.n_points > 0) {
      FT_BBox bb;
      FT_Outline_Get_BBox(&gs->outline, &bb);
      if (bb.xMax > bb.xMin && bb.yMax > bb.yMin) {
        g.has_ink = true;
        g.x_min = bb.xMin / 64.0;
        g.y_min = bb.yMin / 64.0;
        g.x_max = bb.xMax / 64.0;
        g.y_max = bb.yMax / 64.0;
      }
    }
  }
  return g;
}

void FtFont::layout(std::string_view text, Layout& out) const {
  out.glyphs.clear();
  out.has_ink = false;
  out.x_min = out.y_min = out.x_max = out.y_max = 0;
  std::lock_guard lock(shared_->mutex);
  FT_Activate_Size(size_object_);
  double pen = 0;
  unsigned prev = 0;
  Utf8Reader reader(text);
  char32_t c;
  while (reader.next(c)) {
    const GlyphInfo& g = glyph_locked(c);
    // No kerning is applied before the first glyph or next to a missing glyph (index 0). The
    // unfitted delta is in 26.6 units.
    if (kerning_ && prev != 0 && g.index != 0) {
      FT_Vector delta;
      if (FT_Get_Kerning(face_, prev, g.index, FT_KERNING_UNFITTED, &delta) == 0) pen += delta.x / 64.0;
    }
    out.glyphs.push_back(cairo_glyph_t{g.index, pen, 0});
    if (g.has_ink) {
      double l = pen + g.x_min, r = pen + g.x_max, t = -g.y_max, b = -g.y_min;
      if (!out.has_ink) {
        out.x_min = l, out.x_max = r, out.y_min = t, out.y_max = b;
        out.has_ink = true;
      } else {
        out.x_min = std::min(out.x_min, l), out.x_max = std::max(out.x_max, r);
        out.y_min = std::min(out.y_min, t), out.y_max = std::max(out.y_max, b);
      }
    }
    pen += g.advance;
    prev = g.index;
  }
  // The final pen position, including any kerning, is the advance of the whole string.
  out.advance = pen;
}

double FtFont::advance(std::string_view text) const {
  // Each thread reuses its own Layout, so its glyph vector keeps its capacity between calls;
  // layout clears it first.
  thread_local Layout l;
  layout(text, l);
  return l.advance;
}

Box FtFont::ink_box(std::string_view text, std::string_view anchor) const {
  thread_local Layout l;
  layout(text, l);
  // This moves the box from baseline-relative to a frame whose origin is the left edge at the
  // ascender line: with ascender 10, a top of -7 becomes 3. Text with no ink yields a default Box
  // that is still shifted by the anchor.
  Box box = l.has_ink ? Box{l.x_min, ascender_ + l.y_min, l.x_max, ascender_ + l.y_max} : Box{};
  Point d = anchor_offset(anchor, l.advance, box, ascender_, descender_);
  return Box{box.left + d.x, box.top + d.y, box.right + d.x, box.bottom + d.y};
}

// The first character picks the horizontal offset (l, m, r) and the second the vertical (a, t, m,
// s, b, d), all measured from the left/ascender origin. For example, "ms" with advance 40 and
// ascender 10 gives (-20, -10). Anything else, including the wrong length, throws ValueError.
Point anchor_offset(std::string_view anchor, double advance, const Box& la_box, double ascender,
                    double descender) {
  if (anchor.size() != 2) throw ValueError("无效的文字锚点 " + std::string(anchor));
  Point d;
  switch (anchor[0]) {
    case 'l': d.x = 0; break;
    case 'm': d.x = -advance / 2; break;
    case 'r': d.x = -advance; break;
    default: throw ValueError("无效的文字锚点 " + std::string(anchor));
  }
  switch (anchor[1]) {
    case 'a': d.y = 0; break;
    case 't': d.y = -la_box.top; break;
    case 'm': d.y = -(ascender + descender) / 2; break;
    case 's': d.y = -ascender; break;
    case 'b': d.y = -la_box.bottom; break;
    case 'd': d.y = -(ascender + descender); break;
    default: throw ValueError("无效的文字锚点 " + std::string(anchor));
  }
  return d;
}

}  // namespace detail

namespace {

using FaceKey = std::pair<std::string, int>;
using Key = std::tuple<std::string, int, double>;

struct FontCache {
  std::mutex mutex;  // held while a face or size is opened, so each is opened once
  std::map<FaceKey, detail::SharedFace*> faces;
  // Sizes are matched exactly as doubles, so 12 and 12.0001 are distinct entries. Entries are
  // never evicted, so cached fonts live for the whole process.
  std::map<Key, std::shared_ptr<const Font>> fonts;
};

FontCache& font_cache() {
  static auto* c = new FontCache;  // never destroyed: fonts outlive every late thread
  return *c;
}

// The caller holds cache.mutex. The file is opened twice: Cairo gets its own FT_Face for drawing,
// so measuring under shared->mutex never touches the face Cairo renders with. If the second open
// fails, the first face is closed.
detail::SharedFace* shared_face(FontCache& cache, const std::string& path, int face) {
  FaceKey key{path, face};
  auto it = cache.faces.find(key);
  if (it != cache.faces.end()) return it->second;
  FT_Face measure = detail::open_face(path, face);
  if (!measure) return nullptr;
  FT_Face draw = detail::open_face(path, face);
  if (!draw) {
    detail::done_face(measure);
    return nullptr;
  }
  auto* shared = new detail::SharedFace;
  shared->measure = measure;
  shared->cairo_face = cairo_ft_font_face_create_for_ft_face(draw, detail::kLoadFlags);
  // Cairo closes its FreeType face itself when it lets go of the font face.
  cairo_font_face_set_user_data(shared->cairo_face, &detail::kFaceKey, draw, detail::done_face);
  cache.faces.emplace(std::move(key), shared);
  return shared;
}

std::shared_ptr<const Font> open_font(const std::string& path, double size, int face) {
  // The check !(size > 0) also rejects NaN. Holding the cache lock for the whole lookup means
  // concurrent callers asking for the same key receive the same shared_ptr.
  if (!(size > 0) || face < 0) return nullptr;
  FontCache& cache = font_cache();
  std::lock_guard lock(cache.mutex);
  Key key{path, face, size};
  auto it = cache.fonts.find(key);
  if (it != cache.fonts.end()) return it->second;
  detail::SharedFace* shared = shared_face(cache, path, face);
  if (!shared) return nullptr;
  FT_Size size_object = nullptr;
  {
    std::lock_guard face_lock(shared->mutex);
    // If this fails, the SharedFace stays cached and is reused for other sizes.
    if (FT_New_Size(shared->measure, &size_object) != 0) return nullptr;
    FT_Activate_Size(size_object);
    if (!detail::set_size(shared->measure, size)) {
      FT_Done_Size(size_object);
      return nullptr;
    }
  }
  auto font = std::make_shared<const detail::FtFont>(shared, size_object, size, path);
  return cache.fonts.emplace(std::move(key), std::move(font)).first->second;
}

}  // namespace

std::shared_ptr<const Font> load_font(const std::string& path, double size, int face) {
  // An empty path is refused here because open_font treats it as the built-in font.
  if (path.empty()) return nullptr;
  return open_font(path, size, face);
}

std::shared_ptr<const Font> builtin_font(double size) {
  // Non-positive or NaN sizes fall back to 10. Unlike load_font, failure throws instead of
  // returning null.
  if (!(size > 0)) size = 10;
  auto font = open_font("", size, 0);
  if (!font) throw RuntimeError("内置字体无法加载");
  return font;
}

// ---- fontconfig ----

namespace {

struct FontConfig {
  // Serialises all fontconfig queries made here. config stays null if FcInit fails, and then both
  // lookups return nullopt.
  std::mutex mutex;
  FcConfig* config = nullptr;
};

FontConfig& fontconfig() {
  static auto* f = [] {
    auto* p = new FontConfig;
    // The process's own configuration: in a window the toolkit has read it already, and
    // reading it again is a good part of the first preview's time.
    if (FcInit()) p->config = FcConfigReference(nullptr);
    return p;
  }();
  return *f;
}

std::optional<FontFile> file_of(FcPattern* p) {
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  // FC_INDEX is optional and defaults to face 0; only FC_FILE is required.
  FcPatternGetInteger(p, FC_INDEX, 0, &index);
  return FontFile{reinterpret_cast<const char*>(file), index};
}

bool scalable(FcPattern* p) {
  FcBool s = FcFalse;
  // A pattern without the property counts as not scalable.
  return FcPatternGetBool(p, FC_SCALABLE, 0, &s) == FcResultMatch && s;
}

// Returns true only when every character is covered, so an empty list passes for any pattern that
// has a charset.
bool has_chars(FcPattern* p, std::u32string_view chars) {
  FcCharSet* cs = nullptr;
  if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) != FcResultMatch || !cs) return false;
  for (char32_t c : chars)
    if (!FcCharSetHasChar(cs, c)) return false;
  return true;
}

// The listed faces of a pattern, in a stable order.
std::vector<FcPattern*> list(FcConfig* config, FcPattern* pattern, FcFontSet*& set) {
  // The listing is limited to the properties read by file_of, scalable and has_chars.
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_SCALABLE, FC_CHARSET, nullptr);
  // The returned pointers live inside set, which the caller must destroy after using them.
  set = FcFontList(config, pattern, os);
  FcObjectSetDestroy(os);
  std::vector<FcPattern*> out;
  if (!set) return out;
  for (int i = 0; i < set->nfont; ++i)
    if (scalable(set->fonts[i])) out.push_back(set->fonts[i]);
  // Sorting by path and then face index makes the first entry independent of the order FcFontList
  // returns.
  std::sort(out.begin(), out.end(), [](FcPattern* a, FcPattern* b) {
    auto fa = file_of(a), fb = file_of(b);
    if (!fa || !fb) return bool(fb);
    return std::tie(fa->path, fa->face) < std::tie(fb->path, fb->face);
  });
  return out;
}

}  // namespace

// FcFontList matches family and optional style without substitution, so an unknown family finds
// nothing rather than a fallback font.
std::optional<FontFile> find_system_font(const std::string& family, const std::string& style) {
  FontConfig& fc = fontconfig();
  std::lock_guard lock(fc.mutex);
  if (!fc.config) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  if (!style.empty()) FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(style.c_str()));
  FcFontSet* set = nullptr;
  std::optional<FontFile> found;
  auto faces = list(fc.config, pattern, set);
  if (!faces.empty()) found = file_of(faces.front());
  if (set) FcFontSetDestroy(set);
  FcPatternDestroy(pattern);
  return found;
}

// The pattern asks for the characters, scalability and an optional preferred family, and
// fontconfig's substitutions fill in defaults. FcFontSort ranks fonts rather than filtering them,
// so each candidate is checked again in order, and the first that is scalable and covers every
// character wins.
std::optional<FontFile> find_system_font_with(std::u32string_view chars, const std::string& preferred_family) {
  FontConfig& fc = fontconfig();
  std::lock_guard lock(fc.mutex);
  if (!fc.config) return std::nullopt;
  std::optional<FontFile> found;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* cs = FcCharSetCreate();
  for (char32_t c : chars) FcCharSetAddChar(cs, c);
  FcPatternAddCharSet(pattern, FC_CHARSET, cs);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  if (!preferred_family.empty())
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(preferred_family.c_str()));
  FcConfigSubstitute(fc.config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result;
  FcFontSet* sorted = FcFontSort(fc.config, pattern, FcFalse, nullptr, &result);
  if (sorted) {
    for (int i = 0; i < sorted->nfont && !found; ++i) {
      FcPattern* p = sorted->fonts[i];
      if (scalable(p) && has_chars(p, chars)) found = file_of(p);
    }
    FcFontSetDestroy(sorted);
  }
  FcCharSetDestroy(cs);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace numbra::imaging
