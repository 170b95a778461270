// The label table of the WHATWG Encoding Standard and, for each encoding, the
// ICU converter that implements it (opened by this exact name, never by the
// user's label, so ICU's own alias table cannot widen what we accept).

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/icu_codec.hpp"

namespace vorn {
namespace {

struct EncodingInfo {
  Encoding encoding;
  std::string_view name;
  const char* icu_decoder;  // null: decoded here
  const char* icu_encoder;  // null: encoded here
};

// Big5 is read as Big5-HKSCS and EUC-KR as windows-949, the supersets the
// standard's indexes describe. GBK reads as gb18030 (the standard's GBK decoder
// is the gb18030 decoder) but writes with the two-byte GBK table, so characters
// outside GBK become character references there as the standard's GBK encoder does.
constexpr std::array<EncodingInfo, 40> kInfos = {{
    {Encoding::kUtf8, "UTF-8", nullptr, nullptr},
    {Encoding::kIbm866, "IBM866", "ibm-866_P100-1995", "ibm-866_P100-1995"},
    {Encoding::kIso8859_2, "ISO-8859-2", "ibm-912_P100-1995", "ibm-912_P100-1995"},
    {Encoding::kIso8859_3, "ISO-8859-3", "ibm-913_P100-2000", "ibm-913_P100-2000"},
    {Encoding::kIso8859_4, "ISO-8859-4", "ibm-914_P100-1995", "ibm-914_P100-1995"},
    {Encoding::kIso8859_5, "ISO-8859-5", "ibm-915_P100-1995", "ibm-915_P100-1995"},
    {Encoding::kIso8859_6, "ISO-8859-6", "ibm-1089_P100-1995", "ibm-1089_P100-1995"},
    {Encoding::kIso8859_7, "ISO-8859-7", "ibm-9005_X110-2007", "ibm-9005_X110-2007"},
    {Encoding::kIso8859_8, "ISO-8859-8", "ibm-5012_P100-1999", "ibm-5012_P100-1999"},
    {Encoding::kIso8859_8I, "ISO-8859-8-I", "ibm-5012_P100-1999", "ibm-5012_P100-1999"},
    {Encoding::kIso8859_10, "ISO-8859-10", "iso-8859_10-1998", "iso-8859_10-1998"},
    {Encoding::kIso8859_13, "ISO-8859-13", "ibm-921_P100-1995", "ibm-921_P100-1995"},
    {Encoding::kIso8859_14, "ISO-8859-14", "iso-8859_14-1998", "iso-8859_14-1998"},
    {Encoding::kIso8859_15, "ISO-8859-15", "ibm-923_P100-1998", "ibm-923_P100-1998"},
    {Encoding::kIso8859_16, "ISO-8859-16", nullptr, nullptr},  // not in ICU's data
    {Encoding::kKoi8R, "KOI8-R", "ibm-878_P100-1996", "ibm-878_P100-1996"},
    {Encoding::kKoi8U, "KOI8-U", "ibm-1168_P100-2002", "ibm-1168_P100-2002"},
    {Encoding::kMacintosh, "macintosh", "macos-0_2-10.2", "macos-0_2-10.2"},
    {Encoding::kWindows874, "windows-874", "windows-874-2000", "windows-874-2000"},
    {Encoding::kWindows1250, "windows-1250", "ibm-5346_P100-1998", "ibm-5346_P100-1998"},
    {Encoding::kWindows1251, "windows-1251", "ibm-5347_P100-1998", "ibm-5347_P100-1998"},
    {Encoding::kWindows1252, "windows-1252", "ibm-5348_P100-1997", "ibm-5348_P100-1997"},
    {Encoding::kWindows1253, "windows-1253", "ibm-5349_P100-1998", "ibm-5349_P100-1998"},
    {Encoding::kWindows1254, "windows-1254", "ibm-5350_P100-1998", "ibm-5350_P100-1998"},
    {Encoding::kWindows1255, "windows-1255", "ibm-9447_P100-2002", "ibm-9447_P100-2002"},
    {Encoding::kWindows1256, "windows-1256", "ibm-9448_X100-2005", "ibm-9448_X100-2005"},
    {Encoding::kWindows1257, "windows-1257", "ibm-9449_P100-2002", "ibm-9449_P100-2002"},
    {Encoding::kWindows1258, "windows-1258", "ibm-5354_P100-1998", "ibm-5354_P100-1998"},
    {Encoding::kXMacCyrillic, "x-mac-cyrillic", "macos-7_3-10.2", "macos-7_3-10.2"},
    {Encoding::kGbk, "GBK", "gb18030", "windows-936-2000"},
    {Encoding::kGb18030, "gb18030", "gb18030", "gb18030"},
    {Encoding::kBig5, "Big5", "ibm-1375_P100-2008", "ibm-1375_P100-2008"},
    {Encoding::kEucJp, "EUC-JP", "euc-jp-2007", "euc-jp-2007"},
    {Encoding::kIso2022Jp, "ISO-2022-JP", "ISO_2022,locale=ja,version=0",
     "ISO_2022,locale=ja,version=0"},
    {Encoding::kShiftJis, "Shift_JIS", "ibm-943_P15A-2003", "ibm-943_P15A-2003"},
    {Encoding::kEucKr, "EUC-KR", "windows-949-2000", "windows-949-2000"},
    {Encoding::kReplacement, "replacement", nullptr, nullptr},
    {Encoding::kUtf16Be, "UTF-16BE", nullptr, nullptr},
    {Encoding::kUtf16Le, "UTF-16LE", nullptr, nullptr},
    {Encoding::kXUserDefined, "x-user-defined", nullptr, nullptr},
}};

constexpr bool infos_follow_enum_order() {
  for (std::size_t i = 0; i < kInfos.size(); ++i) {
    if (static_cast<std::size_t>(kInfos[i].encoding) != i) return false;
  }
  return true;
}
static_assert(infos_follow_enum_order());

struct Label {
  std::string_view label;
  Encoding encoding;
};

// Every label of the standard, in ASCII lower case.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Encoding::kUtf8},
    {"unicode11utf8", Encoding::kUtf8},
    {"unicode20utf8", Encoding::kUtf8},
    {"utf-8", Encoding::kUtf8},
    {"utf8", Encoding::kUtf8},
    {"x-unicode20utf8", Encoding::kUtf8},
    {"866", Encoding::kIbm866},
    {"cp866", Encoding::kIbm866},
    {"csibm866", Encoding::kIbm866},
    {"ibm866", Encoding::kIbm866},
    {"csisolatin2", Encoding::kIso8859_2},
    {"iso-8859-2", Encoding::kIso8859_2},
    {"iso-ir-101", Encoding::kIso8859_2},
    {"iso8859-2", Encoding::kIso8859_2},
    {"iso88592", Encoding::kIso8859_2},
    {"iso_8859-2", Encoding::kIso8859_2},
    {"iso_8859-2:1987", Encoding::kIso8859_2},
    {"l2", Encoding::kIso8859_2},
    {"latin2", Encoding::kIso8859_2},
    {"csisolatin3", Encoding::kIso8859_3},
    {"iso-8859-3", Encoding::kIso8859_3},
    {"iso-ir-109", Encoding::kIso8859_3},
    {"iso8859-3", Encoding::kIso8859_3},
    {"iso88593", Encoding::kIso8859_3},
    {"iso_8859-3", Encoding::kIso8859_3},
    {"iso_8859-3:1988", Encoding::kIso8859_3},
    {"l3", Encoding::kIso8859_3},
    {"latin3", Encoding::kIso8859_3},
    {"csisolatin4", Encoding::kIso8859_4},
    {"iso-8859-4", Encoding::kIso8859_4},
    {"iso-ir-110", Encoding::kIso8859_4},
    {"iso8859-4", Encoding::kIso8859_4},
    {"iso88594", Encoding::kIso8859_4},
    {"iso_8859-4", Encoding::kIso8859_4},
    {"iso_8859-4:1988", Encoding::kIso8859_4},
    {"l4", Encoding::kIso8859_4},
    {"latin4", Encoding::kIso8859_4},
    {"csisolatincyrillic", Encoding::kIso8859_5},
    {"cyrillic", Encoding::kIso8859_5},
    {"iso-8859-5", Encoding::kIso8859_5},
    {"iso-ir-144", Encoding::kIso8859_5},
    {"iso8859-5", Encoding::kIso8859_5},
    {"iso88595", Encoding::kIso8859_5},
    {"iso_8859-5", Encoding::kIso8859_5},
    {"iso_8859-5:1988", Encoding::kIso8859_5},
    {"arabic", Encoding::kIso8859_6},
    {"asmo-708", Encoding::kIso8859_6},
    {"csiso88596e", Encoding::kIso8859_6},
    {"csiso88596i", Encoding::kIso8859_6},
    {"csisolatinarabic", Encoding::kIso8859_6},
    {"ecma-114", Encoding::kIso8859_6},
    {"iso-8859-6", Encoding::kIso8859_6},
    {"iso-8859-6-e", Encoding::kIso8859_6},
    {"iso-8859-6-i", Encoding::kIso8859_6},
    {"iso-ir-127", Encoding::kIso8859_6},
    {"iso8859-6", Encoding::kIso8859_6},
    {"iso88596", Encoding::kIso8859_6},
    {"iso_8859-6", Encoding::kIso8859_6},
    {"iso_8859-6:1987", Encoding::kIso8859_6},
    {"csisolatingreek", Encoding::kIso8859_7},
    {"ecma-118", Encoding::kIso8859_7},
    {"elot_928", Encoding::kIso8859_7},
    {"greek", Encoding::kIso8859_7},
    {"greek8", Encoding::kIso8859_7},
    {"iso-8859-7", Encoding::kIso8859_7},
    {"iso-ir-126", Encoding::kIso8859_7},
    {"iso8859-7", Encoding::kIso8859_7},
    {"iso88597", Encoding::kIso8859_7},
    {"iso_8859-7", Encoding::kIso8859_7},
    {"iso_8859-7:1987", Encoding::kIso8859_7},
    {"sun_eu_greek", Encoding::kIso8859_7},
    {"csiso88598e", Encoding::kIso8859_8},
    {"csisolatinhebrew", Encoding::kIso8859_8},
    {"hebrew", Encoding::kIso8859_8},
    {"iso-8859-8", Encoding::kIso8859_8},
    {"iso-8859-8-e", Encoding::kIso8859_8},
    {"iso-ir-138", Encoding::kIso8859_8},
    {"iso8859-8", Encoding::kIso8859_8},
    {"iso88598", Encoding::kIso8859_8},
    {"iso_8859-8", Encoding::kIso8859_8},
    {"iso_8859-8:1988", Encoding::kIso8859_8},
    {"visual", Encoding::kIso8859_8},
    {"csiso88598i", Encoding::kIso8859_8I},
    {"iso-8859-8-i", Encoding::kIso8859_8I},
    {"logical", Encoding::kIso8859_8I},
    {"csisolatin6", Encoding::kIso8859_10},
    {"iso-8859-10", Encoding::kIso8859_10},
    {"iso-ir-157", Encoding::kIso8859_10},
    {"iso8859-10", Encoding::kIso8859_10},
    {"iso885910", Encoding::kIso8859_10},
    {"l6", Encoding::kIso8859_10},
    {"latin6", Encoding::kIso8859_10},
    {"iso-8859-13", Encoding::kIso8859_13},
    {"iso8859-13", Encoding::kIso8859_13},
    {"iso885913", Encoding::kIso8859_13},
    {"iso-8859-14", Encoding::kIso8859_14},
    {"iso8859-14", Encoding::kIso8859_14},
    {"iso885914", Encoding::kIso8859_14},
    {"csisolatin9", Encoding::kIso8859_15},
    {"iso-8859-15", Encoding::kIso8859_15},
    {"iso8859-15", Encoding::kIso8859_15},
    {"iso885915", Encoding::kIso8859_15},
    {"iso_8859-15", Encoding::kIso8859_15},
    {"l9", Encoding::kIso8859_15},
    {"iso-8859-16", Encoding::kIso8859_16},
    {"cskoi8r", Encoding::kKoi8R},
    {"koi", Encoding::kKoi8R},
    {"koi8", Encoding::kKoi8R},
    {"koi8-r", Encoding::kKoi8R},
    {"koi8_r", Encoding::kKoi8R},
    {"koi8-ru", Encoding::kKoi8U},
    {"koi8-u", Encoding::kKoi8U},
    {"csmacintosh", Encoding::kMacintosh},
    {"mac", Encoding::kMacintosh},
    {"macintosh", Encoding::kMacintosh},
    {"x-mac-roman", Encoding::kMacintosh},
    {"dos-874", Encoding::kWindows874},
    {"iso-8859-11", Encoding::kWindows874},
    {"iso8859-11", Encoding::kWindows874},
    {"iso885911", Encoding::kWindows874},
    {"tis-620", Encoding::kWindows874},
    {"windows-874", Encoding::kWindows874},
    {"cp1250", Encoding::kWindows1250},
    {"windows-1250", Encoding::kWindows1250},
    {"x-cp1250", Encoding::kWindows1250},
    {"cp1251", Encoding::kWindows1251},
    {"windows-1251", Encoding::kWindows1251},
    {"x-cp1251", Encoding::kWindows1251},
    {"ansi_x3.4-1968", Encoding::kWindows1252},
    {"ascii", Encoding::kWindows1252},
    {"cp1252", Encoding::kWindows1252},
    {"cp819", Encoding::kWindows1252},
    {"csisolatin1", Encoding::kWindows1252},
    {"ibm819", Encoding::kWindows1252},
    {"iso-8859-1", Encoding::kWindows1252},
    {"iso-ir-100", Encoding::kWindows1252},
    {"iso8859-1", Encoding::kWindows1252},
    {"iso88591", Encoding::kWindows1252},
    {"iso_8859-1", Encoding::kWindows1252},
    {"iso_8859-1:1987", Encoding::kWindows1252},
    {"l1", Encoding::kWindows1252},
    {"latin1", Encoding::kWindows1252},
    {"us-ascii", Encoding::kWindows1252},
    {"windows-1252", Encoding::kWindows1252},
    {"x-cp1252", Encoding::kWindows1252},
    {"cp1253", Encoding::kWindows1253},
    {"windows-1253", Encoding::kWindows1253},
    {"x-cp1253", Encoding::kWindows1253},
    {"cp1254", Encoding::kWindows1254},
    {"csisolatin5", Encoding::kWindows1254},
    {"iso-8859-9", Encoding::kWindows1254},
    {"iso-ir-148", Encoding::kWindows1254},
    {"iso8859-9", Encoding::kWindows1254},
    {"iso88599", Encoding::kWindows1254},
    {"iso_8859-9", Encoding::kWindows1254},
    {"iso_8859-9:1989", Encoding::kWindows1254},
    {"l5", Encoding::kWindows1254},
    {"latin5", Encoding::kWindows1254},
    {"windows-1254", Encoding::kWindows1254},
    {"x-cp1254", Encoding::kWindows1254},
    {"cp1255", Encoding::kWindows1255},
    {"windows-1255", Encoding::kWindows1255},
    {"x-cp1255", Encoding::kWindows1255},
    {"cp1256", Encoding::kWindows1256},
    {"windows-1256", Encoding::kWindows1256},
    {"x-cp1256", Encoding::kWindows1256},
    {"cp1257", Encoding::kWindows1257},
    {"windows-1257", Encoding::kWindows1257},
    {"x-cp1257", Encoding::kWindows1257},
    {"cp1258", Encoding::kWindows1258},
    {"windows-1258", Encoding::kWindows1258},
    {"x-cp1258", Encoding::kWindows1258},
    {"x-mac-cyrillic", Encoding::kXMacCyrillic},
    {"x-mac-ukrainian", Encoding::kXMacCyrillic},
    {"chinese", Encoding::kGbk},
    {"csgb2312", Encoding::kGbk},
    {"csiso58gb231280", Encoding::kGbk},
    {"gb2312", Encoding::kGbk},
    {"gb_2312", Encoding::kGbk},
    {"gb_2312-80", Encoding::kGbk},
    {"gbk", Encoding::kGbk},
    {"iso-ir-58", Encoding::kGbk},
    {"x-gbk", Encoding::kGbk},
    {"gb18030", Encoding::kGb18030},
    {"big5", Encoding::kBig5},
    {"big5-hkscs", Encoding::kBig5},
    {"cn-big5", Encoding::kBig5},
    {"csbig5", Encoding::kBig5},
    {"x-x-big5", Encoding::kBig5},
    {"cseucpkdfmtjapanese", Encoding::kEucJp},
    {"euc-jp", Encoding::kEucJp},
    {"x-euc-jp", Encoding::kEucJp},
    {"csiso2022jp", Encoding::kIso2022Jp},
    {"iso-2022-jp", Encoding::kIso2022Jp},
    {"csshiftjis", Encoding::kShiftJis},
    {"ms932", Encoding::kShiftJis},
    {"ms_kanji", Encoding::kShiftJis},
    {"shift-jis", Encoding::kShiftJis},
    {"shift_jis", Encoding::kShiftJis},
    {"sjis", Encoding::kShiftJis},
    {"windows-31j", Encoding::kShiftJis},
    {"x-sjis", Encoding::kShiftJis},
    {"cseuckr", Encoding::kEucKr},
    {"csksc56011987", Encoding::kEucKr},
    {"euc-kr", Encoding::kEucKr},
    {"iso-ir-149", Encoding::kEucKr},
    {"korean", Encoding::kEucKr},
    {"ks_c_5601-1987", Encoding::kEucKr},
    {"ks_c_5601-1989", Encoding::kEucKr},
    {"ksc5601", Encoding::kEucKr},
    {"ksc_5601", Encoding::kEucKr},
    {"windows-949", Encoding::kEucKr},
    {"csiso2022kr", Encoding::kReplacement},
    {"hz-gb-2312", Encoding::kReplacement},
    {"iso-2022-cn", Encoding::kReplacement},
    {"iso-2022-cn-ext", Encoding::kReplacement},
    {"iso-2022-kr", Encoding::kReplacement},
    {"replacement", Encoding::kReplacement},
    {"unicodefffe", Encoding::kUtf16Be},
    {"utf-16be", Encoding::kUtf16Be},
    {"csunicode", Encoding::kUtf16Le},
    {"iso-10646-ucs-2", Encoding::kUtf16Le},
    {"ucs-2", Encoding::kUtf16Le},
    {"unicode", Encoding::kUtf16Le},
    {"unicodefeff", Encoding::kUtf16Le},
    {"utf-16", Encoding::kUtf16Le},
    {"utf-16le", Encoding::kUtf16Le},
    {"x-user-defined", Encoding::kXUserDefined},
};

bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

const EncodingInfo& info(Encoding e) { return kInfos[static_cast<std::size_t>(e)]; }

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
  std::string lower(label);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  for (const Label& l : kLabels) {
    if (l.label == lower) return l.encoding;
  }
  return std::nullopt;
}

std::string_view encoding_name(Encoding e) { return info(e).name; }

namespace detail {

const char* icu_decoder_name(Encoding e) { return info(e).icu_decoder; }
const char* icu_encoder_name(Encoding e) { return info(e).icu_encoder; }

}  // namespace detail
}  // namespace vorn
