// Fonts: face names matched by fontconfig, faces loaded and sized by
// FreeType with the Windows height rules, glyphs rendered in monochrome.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include "gdi_internal.h"
#include "win32/errors.h"
#include "win32/strings.h"

namespace gdi::detail {
namespace {

// Beyond this a single glyph bitmap would run to megabytes; no caller draws
// text that large.
constexpr int kMaxPixelsPerEm = 4096;

// What an unset height means: a cell of the system font's height.
constexpr int kDefaultCellHeight = 16;

// Faces the suite's code names, drawn with the Liberation face made to the
// same advance widths, so that measured texts keep the sizes they were laid
// out for. fonts-liberation (1.07) ships "Liberation Sans Narrow";
// fonts-liberation2 does not.
struct Substitute {
    const char* face;
    const char* family;
};
// Only exact face names are listed, so "Arial Narrow" needs its own row; SubstituteFace takes the
// first row that matches and passes other names through unchanged.
constexpr Substitute kSubstitutes[] = {
    {"Arial", "Liberation Sans"},
    {"Arial Narrow", "Liberation Sans Narrow"},
    {"Times New Roman", "Liberation Serif"},
    {"Courier New", "Liberation Mono"},
};

// Made by the first call and kept for the life of the process, since each open face depends on it.
// A failed FT_Init_FreeType leaves null here for good, and Open then turns down every match.
FT_Library Library()
{
    static FT_Library library = [] {
        FT_Library made = nullptr;
        return FT_Init_FreeType(&made) == 0 ? made : nullptr;
    }();
    return library;
}

std::string FaceName(const LOGFONTA& log)
{
    // The length is capped at LF_FACESIZE, so a name without a terminator does not run past the
    // array.
    return std::string(log.lfFaceName, strnlen(log.lfFaceName, LF_FACESIZE));
}

// The generic family standing in for a face nobody has, by the pitch and
// family the caller asked for.
const char* GenericFamily(const LOGFONTA& log)
{
    const int pitch = log.lfPitchAndFamily & 0x03;
    const int family = log.lfPitchAndFamily & 0xF0;
    // Fixed pitch is tested first and wins over the family bits: 0x11 (fixed, roman) gives
    // "monospace", while 0x12 (variable, roman) gives "serif".
    if (pitch == static_cast<int>(FIXED_PITCH) || family == static_cast<int>(FF_MODERN)) return "monospace";
    if (family == static_cast<int>(FF_ROMAN)) return "serif";
    return "sans-serif";
}

// Holds copies of what fontconfig reported, so it outlives the pattern it was read from. The index
// picks one face in a file that holds several.
struct Match {
    std::string file;
    int index = 0;
    std::string family;
    std::string style;
};

std::string PatternString(FcPattern* pattern, const char* object)
{
    FcChar8* value = nullptr;
    // The string still belongs to the pattern; returning it as a std::string copies it, so the
    // caller may destroy the pattern afterwards. A missing property comes back empty.
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || value == nullptr) return {};
    return reinterpret_cast<const char*>(value);
}

// Asks fontconfig for the nearest scalable face. It matches by closeness, not equality, so the
// family found may differ from the one asked for. Empty means no fontconfig, no match or a match
// without a file.
std::optional<Match> MatchFace(const std::string& family, const char* generic, int weight, bool italic)
{
    static const bool ready = FcInit() == FcTrue;
    if (!ready) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return std::nullopt;
    // Order is preference: the wanted family goes in before the generic one, which decides only
    // when the first is not available.
    if (!family.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(generic));
    // fontconfig has its own weight scale, so the Windows value is converted: 400 becomes 80 and
    // 700 becomes 200.
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontMatch expects a pattern that has been through both substitutions: the first applies
    // the configuration's rules, the second fills in whatever is still unset.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, pattern, &result);
    // The query is released before the null test, so both outcomes free it. The result is a
    // separate pattern with its own destroy below.
    FcPatternDestroy(pattern);
    if (found == nullptr) return std::nullopt;
    Match match;
    match.file = PatternString(found, FC_FILE);
    FcPatternGetInteger(found, FC_INDEX, 0, &match.index);
    match.family = PatternString(found, FC_FAMILY);
    match.style = PatternString(found, FC_STYLE);
    FcPatternDestroy(found);
    if (match.file.empty()) return std::nullopt;
    return match;
}

// The caller owns the face returned and must end it with FT_Done_Face; Realize hands it to a
// RealizedFont for that. Null covers a missing library, an unreadable file and a face without
// outlines.
FT_Face Open(const Match& match)
{
    FT_Library library = Library();
    FT_Face face = nullptr;
    if (library == nullptr || FT_New_Face(library, match.file.c_str(), match.index, &face) != 0) return nullptr;
    // Outlines only: the sizes and the monochrome rendering come from them.
    if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
        FT_Done_Face(face);
        return nullptr;
    }
    // Lets GlyphFor look glyphs up by code point. The result is not checked: a face without a
    // Unicode map stays open with the map it had.
    FT_Select_Charmap(face, FT_ENCODING_UNICODE);
    return face;
}

int Round(double value) { return static_cast<int>(std::lround(value)); }

}  // namespace

RealizedFont::~RealizedFont()
{
    if (face != nullptr) FT_Done_Face(static_cast<FT_Face>(face));
}

// Renders a glyph on first request and keeps it by code point. The pointer stays good for the life
// of the font, because unordered_map does not move its elements when it grows. Failures are not
// stored, so they are tried again on the next call.
const Glyph* RealizedFont::GlyphFor(char32_t codePoint)
{
    auto known = glyphs_.find(codePoint);
    if (known != glyphs_.end()) return &known->second;

    FT_Face ft = static_cast<FT_Face>(face);
    // An unmapped code point gives index 0, the missing-glyph box, which then loads like an
    // ordinary glyph.
    FT_UInt index = FT_Get_Char_Index(ft, codePoint);
    const FT_Int32 flags = FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO;
    if (FT_Load_Glyph(ft, index, flags) != 0) {
        // A broken glyph draws as the font's missing-glyph box.
        if (index == 0 || FT_Load_Glyph(ft, 0, flags) != 0) return nullptr;
    }
    FT_GlyphSlot slot = ft->glyph;
    // Slant and weight are added to the outline, so both must come before rendering turns it into
    // pixels.
    if (info.syntheticItalic) FT_GlyphSlot_Oblique(slot);
    if (info.syntheticBold) FT_GlyphSlot_Embolden(slot);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) return nullptr;

    Glyph glyph;
    // Advances are in 1/64 pixel; adding 32 rounds to the nearest whole one. 620 (9.69 pixels)
    // gives 652 >> 6 = 10, and 600 (9.38) gives 9.
    glyph.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    const FT_Bitmap& bitmap = slot->bitmap;
    // A space renders to an empty bitmap: it is still stored, with its advance and zero width and
    // rows.
    if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO && bitmap.width > 0 && bitmap.rows > 0) {
        glyph.left = slot->bitmap_left;
        glyph.top = slot->bitmap_top;
        glyph.width = static_cast<int>(bitmap.width);
        glyph.rows = static_cast<int>(bitmap.rows);
        // Rows are packed to whole bytes, so 9 pixels take 2. FreeType's own rows may be padded
        // wider, which is why they are copied one by one.
        glyph.pitch = (glyph.width + 7) / 8;
        glyph.bits.resize(static_cast<size_t>(glyph.pitch) * glyph.rows);
        for (int y = 0; y < glyph.rows; ++y) {
            // A negative pitch means the buffer holds the bottom row first; reading from the far
            // end keeps the stored rows top-down.
            const unsigned char* row = bitmap.pitch >= 0 ? bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch
                                                         : bitmap.buffer + static_cast<ptrdiff_t>(glyph.rows - 1 - y) * -bitmap.pitch;
            std::memcpy(glyph.bits.data() + static_cast<size_t>(y) * glyph.pitch, row, static_cast<size_t>(glyph.pitch));
        }
    }
    return &glyphs_.emplace(codePoint, std::move(glyph)).first->second;
}

// Turns the requested LOGFONTA into a sized face with pixel metrics, once per font. Later calls
// return the same object, or null at once after a failure. The last error is set when a load
// fails, not on those repeated calls.
RealizedFont* Realize(FontObject& font)
{
    if (font.realized) return font.realized.get();
    if (font.failed) return nullptr;
    font.failed = true;  // until it loads

    const LOGFONTA& log = font.log;
    // Zero and negative weights mean normal; the top is cut to 1000, the end of the OpenType
    // weight scale.
    const int weight = log.lfWeight <= 0 ? FW_NORMAL : std::min<int>(log.lfWeight, 1000);
    const bool italic = log.lfItalic != 0;
    FT_Face face = nullptr;
    std::optional<Match> match = MatchFace(gdi::SubstituteFace(FaceName(log)), GenericFamily(log), weight, italic);
    if (match) face = Open(*match);
    if (face == nullptr) {
        // fontconfig offered something FreeType cannot size; any real face will do.
        match = MatchFace("Liberation Sans", "sans-serif", weight, italic);
        if (match) face = Open(*match);
    }
    if (face == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }

    auto realized = std::make_unique<RealizedFont>();
    // From here the RealizedFont owns the face, so the early returns below release it through the
    // destructor.
    realized->face = face;
    const double em = face->units_per_EM;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    const bool hasOs2 = os2 != nullptr && os2->version != 0xFFFF;
    // The cell is the Windows ascent and descent of the face.
    double winAscent = hasOs2 ? os2->usWinAscent : face->ascender;
    double winDescent = hasOs2 ? os2->usWinDescent : -face->descender;
    // Some faces carry zeros in these fields; the general ascender and descender stand in.
    // FreeType's descender is negative below the baseline, hence the sign change.
    if (winAscent + winDescent <= 0) {
        winAscent = face->ascender;
        winDescent = -face->descender;
    }
    const double cell = std::max(1.0, winAscent + winDescent);

    // Negative heights name the em (character) height, positive ones the
    // cell height.
    const long requested = log.lfHeight == 0 ? kDefaultCellHeight : log.lfHeight;
    const long magnitude = requested < 0 ? -static_cast<long>(requested) : requested;
    // Checked before the arithmetic so that the rounding stays within int. The limit is looser
    // than the one on pixels per em because a cell is usually taller than its em; the exact test
    // follows.
    if (magnitude > kMaxPixelsPerEm * 4L) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // With an em of 2048 units and a cell of 2288, height 16 gives 16 * 2048 / 2288 = 14.3, so 14
    // pixels per em; height -14 gives 14 directly.
    int ppem = requested < 0 ? static_cast<int>(magnitude) : Round(static_cast<double>(magnitude) * em / cell);
    ppem = std::max(ppem, 1);
    int xppem = ppem;
    const long width = log.lfWidth < 0 ? -static_cast<long>(log.lfWidth) : log.lfWidth;
    if (width > 0) {
        const double average = hasOs2 && os2->xAvgCharWidth > 0 ? os2->xAvgCharWidth : em / 2;
        // A width asks for that average character width, stretching x apart from y. Width 8 with
        // an average of 1024 in an em of 2048 gives 16 pixels per em across. Without a width both
        // directions are equal.
        xppem = std::max(1, Round(static_cast<double>(std::min(width, 4L * kMaxPixelsPerEm)) * em / average));
    }
    if (ppem > kMaxPixelsPerEm || xppem > kMaxPixelsPerEm ||
        FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(xppem), static_cast<FT_UInt>(ppem)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    const double sy = ppem / em;
    const double sx = xppem / em;
    if (requested > 0) {
        // The cell is exactly the height asked for.
        realized->ascent = Round(winAscent * requested / cell);
        // Taking the remainder keeps the sum exact where rounding both could miss it. Winding 1854
        // and 434 units into a cell of 16 gives ascent 13 and descent 3.
        realized->descent = static_cast<int>(requested) - realized->ascent;
    } else {
        realized->ascent = Round(winAscent * sy);
        realized->descent = Round(winDescent * sy);
    }
    realized->internalLeading = std::max(0, realized->Height() - ppem);
    if (hhea != nullptr) {
        // The line gap counts only as far as it exceeds what the Windows cell already adds over
        // the hhea ascent and descent. The hhea descender is negative, so subtracting it adds its
        // depth.
        const double gap = hhea->Line_Gap - ((winAscent + winDescent) - (hhea->Ascender - hhea->Descender));
        realized->externalLeading = std::max(0, Round(gap * sy));
    }
    realized->aveCharWidth = Round((hasOs2 && os2->xAvgCharWidth > 0 ? os2->xAvgCharWidth : em / 2) * sx);
    realized->maxCharWidth = Round(face->max_advance_width * sx);
    realized->underlineThickness = std::max(1, Round(face->underline_thickness * sy));
    // FreeType gives the middle of the line, negative below the baseline, so half the thickness
    // comes off to reach its top. A middle 3 rows down with thickness 2 starts at row 2; at least
    // 1 keeps it clear of the baseline.
    realized->underlineTop = std::max(1, Round(-face->underline_position * sy) - realized->underlineThickness / 2);
    realized->strikeThickness = std::max(1, Round((hasOs2 && os2->yStrikeoutSize > 0 ? os2->yStrikeoutSize : em / 20) * sy));
    realized->strikeTop = hasOs2 && os2->yStrikeoutPosition > 0 ? Round(os2->yStrikeoutPosition * sy) : realized->ascent / 3;

    const int faceWeight = hasOs2 && os2->usWeightClass > 0 ? os2->usWeightClass
                                                            : ((face->style_flags & FT_STYLE_FLAG_BOLD) ? FW_BOLD : FW_NORMAL);
    realized->fixedPitch = FT_IS_FIXED_WIDTH(face);
    FontFace& info = realized->info;
    // match describes the face actually opened, so after the fallback these fields name the
    // fallback and not the face requested.
    info.family = match->family;
    info.style = match->style;
    info.file = match->file;
    info.pixelsPerEm = ppem;
    // Thickened only when the request is at least semibold and the face found is lighter: 700
    // asked of a 400 face is emboldened, 700 of a 600 face is not.
    info.syntheticBold = weight >= FW_SEMIBOLD && faceWeight < FW_SEMIBOLD;
    info.syntheticItalic = italic && (face->style_flags & FT_STYLE_FLAG_ITALIC) == 0;

    font.realized = std::move(realized);
    font.failed = false;
    return font.realized.get();
}

}  // namespace gdi::detail

using namespace gdi::detail;

std::string gdi::SubstituteFace(const std::string& faceName)
{
    for (const Substitute& substitute : kSubstitutes) {
        if (win32::EqualsNoCase(faceName, substitute.face)) return substitute.family;
    }
    return faceName;
}

HFONT CreateFontIndirectA(const LOGFONTA* log)
{
    // A name filling the whole array has no terminator and is refused, which leaves 31 characters
    // at most.
    if (log == nullptr || strnlen(log->lfFaceName, LF_FACESIZE) == LF_FACESIZE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(Lock());
    auto object = std::make_unique<Object>();
    object->kind = Kind::Font;
    object->font = std::make_unique<FontObject>();
    object->font->log = *log;
    // Loaded now, so that a font nothing can draw fails here rather than at
    // the first text.
    if (Realize(*object->font) == nullptr) return nullptr;
    std::uint32_t id = Insert(std::move(object));
    if (id == 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Handle<HFONT>(id);
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCSTR faceName)
{
    LOGFONTA log{};
    log.lfHeight = height;
    log.lfWidth = width;
    log.lfEscapement = escapement;
    log.lfOrientation = orientation;
    log.lfWeight = weight;
    // Compared with zero before narrowing: a plain cast would turn 256 into 0 and lose the flag.
    log.lfItalic = static_cast<BYTE>(italic != 0);
    log.lfUnderline = static_cast<BYTE>(underline != 0);
    log.lfStrikeOut = static_cast<BYTE>(strikeOut != 0);
    log.lfCharSet = static_cast<BYTE>(charSet);
    log.lfOutPrecision = static_cast<BYTE>(outPrecision);
    log.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    log.lfQuality = static_cast<BYTE>(quality);
    log.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    if (faceName != nullptr) {
        size_t length = strnlen(faceName, LF_FACESIZE);
        if (length == LF_FACESIZE) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The terminator is not copied; the zeroed log already supplies it.
        std::memcpy(log.lfFaceName, faceName, length);
    }
    // The lock is taken in there and is not recursive, so this function must not hold it.
    return CreateFontIndirectA(&log);
}

std::optional<gdi::FontFace> gdi::DescribeFont(HFONT font)
{
    std::lock_guard lock(Lock());
    Object* object = Find(Id(font), Kind::Font);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    // Stock fonts load lazily, so this may be the call that opens the file. The result is a copy,
    // usable after the lock is released.
    RealizedFont* realized = Realize(*object->font);
    if (realized == nullptr) return std::nullopt;
    return realized->info;
}
