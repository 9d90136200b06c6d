/*
 * Turns the command line into a ToolOptions and checks that the outputs it asks for can be told
 * apart. ParseOptions walks the arguments, finds each option in the option_defs table and passes
 * its text to ApplyOption, which checks the value and stores it. CheckOutputPaths runs on a result
 * of PARSE_RUN, since it needs the complete image and type lists, and gets the paths to compare
 * from OutputFilesOf and ExpandPath. Failures come back as text in `error` for the caller to
 * print. The small path and quoting helpers are shared by these steps and by the messages.
 */
#include "options.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include "outfile.h"
#include "overlay.h"
#include "regionTypes.h"

namespace {

// The table decides which options exist and whether they consume a value; it says nothing about
// what the value may be. A row without a matching branch in ApplyOption is still accepted and has
// no effect there, so a new option needs both.
struct OptionDef {
  const char* name;  // long name without the dashes
  char letter;       // short name, or 0
  bool takes_value;
};

const OptionDef option_defs[] = {
    {"types", 't', true},       {"format", 'f', true},      {"output", 'o', true},
    {"scale", 0, true},         {"overlay", 0, true},       {"min-size", 0, true},
    {"max-area", 0, true},      {"min-margin", 0, true},    {"min-areadiff", 0, true},
    {"relative", 0, false},     {"replace-ext", 0, false},  {"nms-method", 0, true},
    {"no-suppress", 0, false},  {"quiet", 'q', false},      {"help", 'h', false},
    {"version", 0, false},      {"bits16", 0, true},        {"jobs", 'j', true},
    {"mask", 0, true},          {"roi", 0, true},           {"delta", 0, true},
    {"max-variation", 0, true}, {"min-diversity", 0, true}, {"octaves", 0, true},
};

struct FormatName {
  const char* name;
  OutputFormat format;
};

// Read in both directions: ApplyOption goes from name to format, FormatNameOf from format to name.
// The list of names in ApplyOption's error message is written out by hand and has to follow this
// table.
const FormatName format_names[] = {
    {"gf", FORMAT_GF},   {"boundary", FORMAT_BOUNDARY}, {"rle", FORMAT_RLE},   {"aff", FORMAT_AFF},
    {"ell", FORMAT_ELL}, {"oxford", FORMAT_OXFORD},     {"json", FORMAT_JSON},
};

// Only the full name matches, so an abbreviation such as --form is unknown. The pointer refers to
// the static table and stays valid for the whole run.
const OptionDef* FindLong(const std::string& name) {
  for (const OptionDef& def : option_defs)
    if (name == def.name) return &def;
  return nullptr;
}

// Options without a short name carry the letter 0; the first test keeps them out of the search.
const OptionDef* FindShort(char letter) {
  for (const OptionDef& def : option_defs)
    if (def.letter != 0 && letter == def.letter) return &def;
  return nullptr;
}

// A number too small to represent (1e-320, 1e-400) is taken as strtod gives
// it, a subnormal number or 0; `underflow` then says so.
bool ParseDouble(const std::string& text, double& value, bool* underflow = nullptr) {
  // strtod consumes nothing from an empty string and leaves `end` on the terminator, so without
  // this test an empty value would pass as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older error would
  // otherwise be taken for one of this number.
  errno = 0;
  value = strtod(text.c_str(), &end);
  // ERANGE stands for overflow as well as underflow, and the size of the result tells them apart:
  // 1e400 gives infinity and is refused, 1e-400 gives 0 and counts as tiny.
  const bool tiny = errno == ERANGE && std::fabs(value) < 1;
  if (underflow) *underflow = tiny;
  // The whole text must be used up, so "0.5x" fails. The finite test is for "inf" and "nan", which
  // strtod reads without an error. `value` has been written even when the result is false.
  return *end == '\0' && (errno == 0 || tiny) && std::isfinite(value);
}

// Unlike ParseDouble, leaves `value` untouched on failure. Base 10 is fixed, so "010" is ten, and
// a trailing unit or fraction such as "3.5" is refused.
bool ParseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = strtol(text.c_str(), &end, 10);
  // Where long has 64 bits, 4294967296 parses without an error and only the INT_MAX comparison
  // stops the cast from changing it; where long has 32 bits, errno reports it.
  if (*end != '\0' || errno != 0 || parsed < INT_MIN || parsed > INT_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Replaces the list rather than adding to it, so the defaults go and the last --types wins. After
// a failure `types` holds the ids read before the bad one.
bool ParseTypes(const std::string& list, std::vector<int>& types, std::string& error) {
  types.clear();
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    // Without a further comma the count is npos and the item runs to the end. For "1,12" the comma
    // is at 1, giving "1"; `start` becomes 2 and the next item is "12". An empty item, as in
    // "1,,2" or "1,", fails in ParseInt.
    std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    int id;
    if (!ParseInt(item, id) || !peaklet::IsRegionType(id)) {
      error = "--types: " + Quoted(item) + " is no region type id (1..14)";
      return false;
    }
    for (int seen : types) {
      if (seen == id) {
        error = "--types: type " + std::to_string(id) + " is given twice";
        return false;
      }
    }
    types.push_back(id);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Placeholders of `pattern` must be among `allowed`.
bool CheckPlaceholders(const std::string& pattern, const char* option,
                       const std::vector<std::string>& allowed, std::string& error) {
  for (size_t open = pattern.find('{'); open != std::string::npos;
       open = pattern.find('{', open + 1)) {
    size_t close = pattern.find('}', open);
    // A brace that is never closed is ordinary text. No later brace can be closed either, so the
    // search may end here.
    if (close == std::string::npos) return true;
    // The token runs from this brace to the next closing one, whatever lies between: "{{name}"
    // gives the token "{name", which is unknown and refused.
    std::string token = pattern.substr(open + 1, close - open - 1);
    bool known = false;
    for (const std::string& name : allowed) known = known || token == name;
    if (!known) {
      error = std::string(option) + ": unknown placeholder {" + token + "} (allowed:";
      for (const std::string& name : allowed) error += " {" + name + "}";
      error += ")";
      return false;
    }
  }
  return true;
}

// The result is false in every case, so a caller can return it directly; --max-area ignores it in
// order to append to the message first.
bool BadNumber(const std::string& option, const char* expected, const std::string& value,
               std::string& error) {
  error = option + " needs " + expected + ", not " + Quoted(value);
  return false;
}

// Checks and stores a single option. Options are applied as they are met, so a repeated one
// overrides the earlier value. Limits that depend on another option cannot be judged here and wait
// for the end of ParseOptions. The path options are stored before their placeholders are checked,
// so `o` must not be used after a false result.
bool ApplyOption(const std::string& name, const std::string& value, ToolOptions& o,
                 std::string& error) {
  const std::string option = "--" + name;
  double number = 0;
  int integer = 0;
  if (name == "types") return ParseTypes(value, o.types, error);
  if (name == "format") {
    for (const FormatName& f : format_names) {
      if (value == f.name) {
        o.format = f.format;
        return true;
      }
    }
    error = "--format: unknown format " + Quoted(value) +
            " (gf, boundary, rle, aff, ell, oxford, json)";
    return false;
  }
  if (name == "bits16") {
    if (value == "high" || value == "stretch") {
      o.bits16 = value == "high" ? imageio::Bits16::High : imageio::Bits16::Stretch;
      return true;
    }
    error = "--bits16: unknown reduction " + Quoted(value) + " (high, stretch)";
    return false;
  }
  if (name == "mask") {
    if (value.empty()) {
      error = "--mask needs a path";
      return false;
    }
    o.mask = value;
    return CheckPlaceholders(value, "--mask", {"name"}, error);
  }
  if (name == "roi") {
    int v[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const size_t comma = value.find(',', start);
      const bool last = i == 3;
      // The first three numbers must be followed by a comma and the fourth must not, which refuses
      // both "1,2,3" (no comma at i = 2) and "1,2,3,4,5" (a comma at i = 3). This test comes
      // before the parsing because `comma - start` has a meaning only when a comma was found.
      if (last != (comma == std::string::npos) ||
          !ParseInt(value.substr(start, last ? std::string::npos : comma - start), v[i]) ||
          v[i] < 0)
        return BadNumber(option, "X,Y,W,H (four whole numbers >= 0)", value, error);
      // After the fourth number `comma` is npos and the sum wraps to 0; the loop ends there, so
      // that value is not used.
      start = comma + 1;
    }
    o.use_roi = true;
    // The numbers are only checked for form and sign, as the image's size is not known while
    // options are read.
    o.roi = {v[0], v[1], v[2], v[3]};
    return true;
  }
  if (name == "output" || name == "overlay") {
    if (value.empty()) {
      error = option + " needs a path";
      return false;
    }
    if (name == "output") {
      o.output = value;
      // The one pattern that may contain {type}; a mask or an overlay belongs to an image as a
      // whole and takes {name} alone.
      return CheckPlaceholders(value, "--output", {"name", "type"}, error);
    }
    o.overlay = value;
    return CheckPlaceholders(value, "--overlay", {"name"}, error);
  }
  if (name == "scale") {
    if (!ParseDouble(value, number) || !(number >= MIN_SCALE && number <= MAX_SCALE))
      return BadNumber(option, "a positive number from 1e-6 to 1e6", value, error);
    o.scale = number;
  } else if (name == "min-size") {
    if (!ParseInt(value, integer) || integer < 0)
      return BadNumber(option, "a whole number >= 0", value, error);
    o.params.min_size = integer;
  } else if (name == "max-area") {
    bool underflow = false;
    // A value that underflows to 0 passes ParseDouble and is stopped by the range test: "1e-400"
    // gives number 0 with `underflow` set, and the message then explains why a positive number was
    // refused. A typed "0" gets the plain message, and 1e-320, a subnormal number above 0, is
    // accepted.
    if (!ParseDouble(value, number, &underflow) || number <= 0 || number > 1) {
      BadNumber(option, "a fraction in (0, 1]", value, error);
      if (underflow && number == 0) error += ", which is too small to represent (it rounds to 0)";
      return false;
    }
    o.params.max_area = number;
  } else if (name == "min-margin") {
    // 255 is the limit for a margin in grey levels. With --relative the limit is 100, which
    // ParseOptions checks once every argument is read, since --relative may come after this
    // option.
    if (!ParseDouble(value, number) || number < 0 || number > 255)
      return BadNumber(option, "a number in [0, 255]", value, error);
    o.params.min_margin = number;
  } else if (name == "min-areadiff") {
    if (!ParseDouble(value, number) || number < 0)
      return BadNumber(option, "a number >= 0", value, error);
    o.params.min_areadiff = number;
  } else if (name == "nms-method") {
    if (!ParseInt(value, integer) || integer < 0 || integer > 4)
      return BadNumber(option, "a method 0..4", value, error);
    o.params.nms_method = integer;
  } else if (name == "delta") {
    if (!ParseInt(value, integer) || integer < 1 || integer > 255)
      return BadNumber(option, "a whole number in [1, 255]", value, error);
    o.params.delta = integer;
  } else if (name == "max-variation") {
    if (!ParseDouble(value, number) || !(number >= 0))
      return BadNumber(option, "a number >= 0", value, error);
    o.params.max_variation = number;
  } else if (name == "min-diversity") {
    if (!ParseDouble(value, number) || !(number >= 0 && number <= 1))
      return BadNumber(option, "a fraction in [0, 1]", value, error);
    o.params.min_diversity = number;
  } else if (name == "relative") {
    o.params.relative = true;
  } else if (name == "replace-ext") {
    o.params.replace_with_ext = true;
  } else if (name == "no-suppress") {
    o.params.suppress_multiple_thresholds = false;
  } else if (name == "quiet") {
    o.quiet = true;
  } else if (name == "jobs") {
    // 0 is accepted and means one thread per core, as the help says; it is not resolved to a
    // number here.
    if (!ParseInt(value, integer) || integer < 0)
      return BadNumber(option, "a whole number >= 0", value, error);
    o.jobs = integer;
  } else if (name == "octaves") {
    if (!ParseInt(value, integer) || integer < 1)
      return BadNumber(option, "a whole number >= 1", value, error);
    o.octaves = integer;
  }
  // "help" and "version" have no branch and end up here with nothing stored; ParseOptions notes
  // them itself.
  return true;
}

// Reads the value of an option that takes one: the rest of the argument, or
// the next argument.
bool TakeValue(const std::string& shown, bool has_inline, const std::string& inline_value, int argc,
               char** argv, int& i, std::string& value, std::string& error) {
  // An inline value counts even when it is empty: "--output=" does not take the next argument but
  // goes on as an empty path, which ApplyOption refuses.
  if (has_inline) {
    value = inline_value;
    return true;
  }
  if (i + 1 >= argc) {
    error = "option " + shown + " needs a value";
    return false;
  }
  // `i` is the loop index of ParseOptions; advancing it keeps the value from being read again as
  // an image. The argument is taken even if it begins with a dash, so "-o -" works and
  // "--min-margin -1" gets the message about its range.
  value = argv[++i];
  return true;
}

}  // namespace

// The name is a literal from the static table, so the caller has nothing to free.
const char* FormatNameOf(OutputFormat format) {
  for (const FormatName& f : format_names)
    if (f.format == format) return f.name;
  return "";
}

// Options and images may be mixed in any order. An error in a single argument ends the scan at
// once, so "--help --bogus" is bad usage. The checks across arguments come after help and version,
// which therefore work without an image.
ParseResult ParseOptions(int argc, char** argv, ToolOptions& o, std::string& error) {
  bool only_images = false;
  bool help = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" has size 1 and is an image, namely standard input, as is an empty argument. After
    // "--" everything is an image, which allows file names that begin with a dash.
    if (only_images || arg.size() < 2 || arg[0] != '-') {
      o.images.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_images = true;
      continue;
    }
    const OptionDef* def = nullptr;
    std::string shown, inline_value;
    bool has_inline = false;
    if (arg[1] == '-') {
      // The first equals sign splits the argument. In "--scale=2" it is at 7, so the name is the 5
      // characters from 2 on and the value is "2"; "--output=a=b" has the value "a=b". Without
      // one, npos as the count takes the rest as the name.
      size_t equals = arg.find('=');
      def = FindLong(arg.substr(2, equals == std::string::npos ? equals : equals - 2));
      shown = arg.substr(0, equals);
      has_inline = equals != std::string::npos;
      if (has_inline) inline_value = arg.substr(equals + 1);
      // Without this test the text after the equals sign would be dropped silently, and
      // "--quiet=no" would turn quiet on.
      if (def && !def->takes_value && has_inline) {
        error = "option " + shown + " takes no value";
        return PARSE_BAD_USAGE;
      }
    } else {
      // Short options: -q, -t LIST, -tLIST, -qt LIST.
      size_t j = 1;
      // Applies the flags in front and stops at the last letter, at one that takes a value or at
      // an unknown one, leaving that letter to the code shared with long options. For "-qt1,2" the
      // q is applied, t stops the loop at j = 2 and "1,2" becomes its inline value. For "-qh" the
      // loop ends with j on h.
      for (; j + 1 < arg.size(); ++j) {
        const OptionDef* flag = FindShort(arg[j]);
        if (!flag || flag->takes_value) break;
        if (!ApplyOption(flag->name, "", o, error)) return PARSE_BAD_USAGE;
        help = help || flag->letter == 'h';
      }
      def = FindShort(arg[j]);
      shown = std::string("-") + arg[j];
      // Letters can remain behind j only when the loop stopped early, so a flag never reaches the
      // shared code with an inline value; an unknown letter is reported below.
      has_inline = j + 1 < arg.size();
      if (has_inline) inline_value = arg.substr(j + 1);
    }
    if (!def) {
      error = "unknown option " + Quoted(shown);
      return PARSE_BAD_USAGE;
    }
    std::string value;
    if (def->takes_value &&
        !TakeValue(shown, has_inline, inline_value, argc, argv, i, value, error))
      return PARSE_BAD_USAGE;
    if (!ApplyOption(def->name, value, o, error)) return PARSE_BAD_USAGE;
    help = help || strcmp(def->name, "help") == 0;
    version = version || strcmp(def->name, "version") == 0;
  }
  if (help) return PARSE_HELP;
  if (version) return PARSE_VERSION;
  // Needs both options in their final state, whichever came first: "--min-margin 150" is valid
  // alone and refused with --relative.
  if (o.params.relative && o.params.min_margin > 100) {
    error = "--min-margin with --relative is a percentage and needs a number in [0, 100]";
    return PARSE_BAD_USAGE;
  }
  if (o.images.empty()) {
    error = "no image given";
    return PARSE_BAD_USAGE;
  }
  // Images are compared by what they read, not by spelling, because a second reader of the same
  // stream would find it already consumed.
  std::vector<std::string> readers;
  for (const std::string& image : o.images)
    if (ReadsStandardInput(image)) readers.push_back(image);
  if (readers.size() > 1) {
    error = "standard input ('-') can be read only once";
    // The names are listed only if one of them is not "-". For "- /dev/stdin" one of the two
    // readers is "-", and the message ends in "'-' and '/dev/stdin' both read it"; for "- -" the
    // short message is enough.
    if (std::count(readers.begin(), readers.end(), "-") < ptrdiff_t(readers.size())) {
      error += ": ";
      for (size_t i = 0; i < readers.size(); ++i)
        error += (i == 0 ? "" : i + 1 < readers.size() ? ", " : " and ") + Quoted(readers[i]);
      error += readers.size() == 2 ? " both read it" : " all read it";
    }
    return PARSE_BAD_USAGE;
  }
  return PARSE_RUN;
}

bool ReadsStandardInput(const std::string& image) {
  if (image == "-" || image == "/dev/stdin" || image == "/dev/fd/0" || image == "/proc/self/fd/0")
    return true;
  // Another name of the pipe or terminal standard input reads; a regular
  // file can be opened again under another name and read apart.
  struct stat named, input;
  // Device and inode number together identify a file. The order matters, as each structure may be
  // read only after its call succeeded; a closed standard input or a path that does not exist
  // makes the result false.
  return fstat(0, &input) == 0 && !S_ISREG(input.st_mode) && stat(image.c_str(), &named) == 0 &&
         named.st_dev == input.st_dev && named.st_ino == input.st_ino;
}

// Drops the folder and the last extension only: "dir/a.tar.gz" gives "a.tar". A dot in first place
// is no extension, so ".scan" stays whole. Different images can share a name, as "a/x.png" and
// "b/x.jpg" do; CheckOutputPaths refuses the collisions that follow from it.
std::string ImageName(const std::string& path) {
  if (path == "-") return "stdin";
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

// With type 0 the text {type} is left as it stands. Pattern "out/{name}.{type}.txt" with image
// "img/cat.png" and type 2 gives "out/cat.2.txt". The pattern is read once from left to right and
// inserted text is not scanned again, so an image name that contains braces is copied literally.
std::string ExpandPath(const std::string& pattern, const std::string& image_path, int type) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 6, "{name}") == 0) {
      out += ImageName(image_path);
      // Both placeholders are six characters long; the loop's own increment adds the sixth.
      i += 5;
    } else if (type > 0 && pattern.compare(i, 6, "{type}") == 0) {
      out += std::to_string(type);
      i += 5;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Keeps a message on one line and control bytes off the terminal. Quotes and backslashes inside
// the text are not escaped, so the result is for reading, not for pasting into a shell.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  // The unsigned type matters: where char is signed, the bytes of a UTF-8 name would be negative,
  // fall below 0x20 and be escaped. This way they pass unchanged.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

std::string ShownImage(const std::string& path) {
  return path == "-" ? "standard input" : Quoted(path);
}

// Unlike ShownImage, leaves an ordinary path without quotes and quotes it only when it holds a
// control character.
std::string SummaryName(const std::string& path) {
  if (path == "-") return "standard input";
  const bool control = std::any_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return control ? Quoted(path) : path;
}

bool WritesToStandardOutput(const ToolOptions& o) {
  return o.output.empty() || o.output == "-";
}

// The single place that decides how types are spread over files. An empty path stands for standard
// output. With types 1,2, format oxford and "{name}.txt", image a.png gives one file a.txt for
// both types; "{name}.{type}.txt" gives a.1.txt and a.2.txt. Files come in the order the types
// were requested.
std::vector<OutputFile> OutputFilesOf(const ToolOptions& o, const std::string& image) {
  const bool to_stdout = WritesToStandardOutput(o);
  const bool together =
      o.format == FORMAT_JSON ||
      (o.format == FORMAT_OXFORD && (to_stdout || o.output.find("{type}") == std::string::npos));
  std::vector<OutputFile> files;
  if (together) {
    // Type 0 is right here: an oxford pattern that gets this far has no {type}, and
    // CheckOutputPaths refuses one for json.
    files.push_back({to_stdout ? "" : ExpandPath(o.output, image, 0), o.types});
    return files;
  }
  for (int type : o.types)
    files.push_back({to_stdout ? "" : ExpandPath(o.output, image, type), {type}});
  return files;
}

namespace {

// True when `path` can only name a folder: it ends in "/", ".", or "..".
bool NamesAFolder(const std::string& path) {
  // Looks at the spelling only and not at the disk, so an existing folder given as "out" is not
  // recognised.
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.empty() || base == "." || base == "..";
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one; a path that does not
  // exist gives false.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Refuses option combinations first, then goes through every path of the run and stops at the
// first conflict. It must come before anything is written, since a clash with an input image would
// otherwise show only after that image was replaced.
bool CheckOutputPaths(const ToolOptions& o, std::string& error) {
  if (o.format == FORMAT_JSON && o.output.find("{type}") != std::string::npos) {
    error =
        "--output: {type} does not go with format json, which writes all types of an image "
        "into one document; use {name}";
    return false;
  }
  // Counts one output per image and type, which holds for ell because OutputFilesOf never joins
  // its types. One image with the default two types already makes 2.
  size_t outputs = o.images.size() * o.types.size();
  if (WritesToStandardOutput(o) && o.format == FORMAT_ELL && outputs > 1) {
    error =
        "format ell has no count line, so several outputs on standard output could not be told "
        "apart; write them to files with --output and {name}, {type}";
    return false;
  }
  if (o.overlay == "-" && WritesToStandardOutput(o)) {
    error =
        "--overlay -: standard output already receives the regions; write them to a file "
        "with --output";
    return false;
  }
  if (o.overlay == "-" && o.images.size() > 1) {
    error =
        "--overlay -: the overlays of several images on standard output could not be told "
        "apart; use a path with {name}";
    return false;
  }
  // Files are compared, not spellings: 'out//a.txt', 'out/./a.txt' and a
  // path through a symbolic link name the file 'out/a.txt' names.
  std::map<std::string, std::string> inputs;  // file -> the image path naming it
  for (const std::string& image : o.images)
    if (image != "-" && IsRegularFile(image)) inputs.emplace(FileIdentity(image), image);
  const std::string discarded = FileIdentity("/dev/null");
  struct Writer {
    std::string path, what;
  };
  std::map<std::string, Writer> writers;  // file -> the first path and what goes there
  // Reserves a file for one output, or explains in `error` why it cannot have it. `what` describes
  // the contents for the message; `hint` is the advice for a clash between two outputs.
  auto claim = [&](const std::string& path, const std::string& what, const char* option,
                   const char* hint) {
    if (NamesAFolder(path)) {
      error = std::string(option) + ": " + Quoted(path) + " names a folder, not a file";
      return false;
    }
    const std::string file = FileIdentity(path);
    auto input = inputs.find(file);
    if (input != inputs.end()) {
      error =
          what + " would be written to " + Quoted(path) + ", " +
          (input->second == path ? "an input image" : "the input image " + Quoted(input->second)) +
          "; use another path in " + option;
      return false;
    }
    // Any number of outputs may go to /dev/null, so it is not entered among the writers.
    if (file == discarded) return true;  // nothing to mix
    // emplace does not overwrite: when the file is already taken, `inserted.first` points to the
    // earlier writer, which the message needs.
    auto inserted = writers.emplace(file, Writer{path, what});
    if (inserted.second) return true;
    const Writer& first = inserted.first->second;
    error = "both " + first.what + " and " + what + " would be written to " + Quoted(path) +
            (first.path == path ? "" : ", the file " + Quoted(first.path)) + "; " + hint;
    return false;
  };
  for (const std::string& image : o.images) {
    if (!WritesToStandardOutput(o)) {
      for (const OutputFile& file : OutputFilesOf(o, image)) {
        // A type is named only when the file holds just one; a joint file is described by its
        // image alone.
        std::string what = "the regions of " + ShownImage(image) +
                           (file.types.size() == 1 ? " type " + std::to_string(file.types[0]) : "");
        if (!claim(file.path, what, "--output",
                   "use {name} and {type} in --output to tell them apart"))
          return false;
      }
    }
    // Overlays are claimed in the same map as the region files, so --output and --overlay with the
    // same path are refused even for a single image.
    if (!o.overlay.empty() && o.overlay != "-" &&
        !claim(ExpandPath(o.overlay, image, 0), "the overlay of " + ShownImage(image), "--overlay",
               "use {name} in --overlay and a path of its own"))
      return false;
  }
  return true;
}

// Defaults and ranges in the text are plain literals, so a change to a limit in ApplyOption or to
// a default has to be repeated here. The fixed parts go through fputs, where a percent sign needs
// no escaping.
void PrintHelp(FILE* out) {
  fputs(
      "Usage: peaklet [OPTIONS] IMAGE...\n"
      "Detects maximally stable extremal regions (MSER) in PNG, JPEG, TIFF and binary\n"
      "PGM/PPM images and writes them as text, one output per image and region type.\n"
      "An IMAGE '-' is read from standard input (once; its {name} is 'stdin').\n"
      "\n"
      "  -t, --types LIST     region type ids 1..14, comma-separated (default 1,2)\n"
      "  -f, --format FMT     gf        boundary points with statistics (default)\n"
      "                       boundary  boundary points\n"
      "                       rle       run-length encodings (row first_col last_col)\n"
      "                       aff       affine ellipses (cx cy A00 A01 A10 A11 margin)\n"
      "                       ell       ellipse matrices (cx cy E00 E01 E11 margin)\n"
      "                       oxford    affine-region file: '1.0', the count, then\n"
      "                                 'u v a b c' per region; all types of an image\n"
      "                                 in one file unless --output has {type}\n"
      "                       json      one JSON document per image with all types:\n"
      "                                 statistics, ellipse, contour and holes\n"
      "  -o, --output PATH    where to write (default: standard output); {name} stands\n"
      "                       for the image file name without folder and extension,\n"
      "                       {type} for the type id (not with json)\n"
      "      --scale S        ellipse scale for aff, ell, oxford and json, from 1e-6\n"
      "                       to 1e6 (default 1)\n"
      "      --overlay PATH   also write a PNG of the image with every region's\n"
      "                       outline, one colour per type (see below); {name} allowed;\n"
      "                       outlines are 2 px wide above 4 megapixels; '-': to\n"
      "                       standard output (with -o PATH and one image)\n"
      "      --bits16 MODE    how 16-bit images become 8-bit: high (default) keeps\n"
      "                       the high byte (v >> 8; PNM of maxval m: v * 255 / m,\n"
      "                       rounded), stretch maps the image's own lowest..highest\n"
      "                       sample to 0..255 (a constant image as high)\n"
      "      --mask PATH      detect only where this grey image of the image's size\n"
      "                       is nonzero (outside pixels belong to no region);\n"
      "                       {name} allowed, for a mask per image\n"
      "      --roi X,Y,W,H    detect only in the rectangle of W x H pixels whose\n"
      "                       top-left pixel is column X, row Y (0-based); every\n"
      "                       coordinate written is the whole image's\n"
      "\n"
      "Detection:\n"
      "      --min-size N     keep regions of more than N pixels; a region of exactly\n"
      "                       N pixels is not kept (default 30)\n"
      "      --max-area F     largest region, fraction of the image (default 0.01)\n"
      "      --min-margin F   levels a region must persist, 0..255 (default 10)\n"
      "      --relative       --min-margin is a percentage\n"
      "      --replace-ext    replace single-pixel extrema before detection\n"
      "      --nms-method N   threshold selection (default 0): 0 margin maxima,\n"
      "                       1 regular level steps, 2 largest relative growth,\n"
      "                       3 margin scores with area-overlap suppression,\n"
      "                       4 area variation over --delta levels (the MSER of\n"
      "                       OpenCV and VLFeat; threshold L, margin delta)\n"
      "      --delta N        method 4: levels the variation is measured over,\n"
      "                       1..255 (default 5)\n"
      "      --max-variation F  method 4: largest area variation (default 0.25)\n"
      "      --min-diversity F  method 4: of two nested regions whose areas differ by\n"
      "                       less than F times the larger, the smaller is kept\n"
      "                       (default 0.2)\n"
      "      --min-areadiff F area growth that ends the suppression of method 3\n"
      "                       (default 0.2); no other method reads it\n"
      "      --no-suppress    keep overlapping thresholds of a region (method 0;\n"
      "                       the other methods do not suppress)\n"
      "      --octaves N      detect each type on N levels of a scale pyramid, each\n"
      "                       level blurred and halved (default 1: the image alone;\n"
      "                       levels stop before a side below 16 pixels); coarse\n"
      "                       regions come in the image's frame, after the finer\n"
      "                       ones, without those that repeat a finer region\n"
      "\n"
      "  -j, --jobs N         threads (default 0: one per core): several images are\n"
      "                       detected at once, one thread each; a single image gets\n"
      "                       them all for its types and passes. Each image in work\n"
      "                       holds its pixels and about 10 bytes per pixel more.\n"
      "                       What is written is the same as with -j 1, in order\n"
      "  -q, --quiet          no summary on standard error\n"
      "  -h, --help           this text\n"
      "      --version        the version\n"
      "\n"
      "Outputs: positions are 0-based image columns x and rows y. A region's centroid\n"
      "(cx cy) is the mean of its pixel centres, which lie at corners plus one half:\n"
      "the pixel in column x spans x..x+1, its centre is x + 0.5. With M the region's\n"
      "second moments, aff's A is the square root of S^2 M and ell's E the inverse of\n"
      "S^2 M (S the --scale): at scale 1 the one-sigma ellipse x^T M^-1 x = 1, at scale\n"
      "2 the ellipse whose own second moments are M. Boundary points (gf, boundary)\n"
      "are 'col row' pairs of the pixels just outside the region, once per crack edge,\n"
      "in raster order: not a polygon. The gf header reads 'num reg_id mini thresh\n"
      "margin min_y min_x area border Pointset'; its lines hold the rank, the label,\n"
      "the lowest level, the threshold, the margin, the root pixel's index in the\n"
      "image with a one-pixel frame ((row + 1) x (width + 2) + col + 1), 0, the area,\n"
      "the perimeter, the point count and the points. oxford's (u, v) is the centroid\n"
      "with pixel centres at (col, row), so u = cx - 0.5, v = cy - 0.5, and\n"
      "[a b; b c] = (4 S^2 M)^-1: at scale 1 the ellipse x^T [a b; b c] x = 1 has the\n"
      "region's own second moments. json's contours are closed polygons of pixel\n"
      "corners [x, y]: the outer one counter-clockwise on the screen, holes\n"
      "clockwise; its bbox [x0, y0, x1, y1] is the corner box of the region's pixels.\n"
      "\n"
      "Polarity: a region is the connected set of pixels at or below its threshold\n"
      "on its type's channel, so the types that keep the channel find the regions\n"
      "darker than their surroundings; the others invert it and find the brighter\n"
      "ones. On those, the threshold is on the image's scale and the lowest level\n"
      "(mini) on the inverted channel (255 minus the image's value).\n"
      "\n"
      "Region types (a grey image is detected on its grey values for every type, a\n"
      "colour image on the type's channel), the regions they find and their overlay\n"
      "colours:\n",
      out);
  // The tables are indexed from 0 while type ids start at 1. region_types and overlay_colours are
  // read with the same index, so their rows must stay in the same order.
  for (int i = 0; i < peaklet::REGION_TYPE_COUNT; ++i)
    fprintf(out, "  %2d %-18s %-7s %s\n", i + 1, peaklet::region_types[i].name,
            peaklet::region_types[i].invert ? "bright" : "dark", overlay_colours[i].name);
  fputs(
      "\n"
      "Several outputs on standard output follow each other in image, then type\n"
      "order. Files are written complete or not at all: each goes to a temporary\n"
      "file beside it that is renamed into place when complete (and removed when\n"
      "the tool fails or is interrupted); a symbolic link keeps pointing at its\n"
      "file. Missing output folders are created before any detection. Outputs that\n"
      "would share a file or replace an input image are refused. Exit status: 0\n"
      "success, 1 an image could not be read or an output not written (the other\n"
      "images are still processed; an output that cannot be written at all stops\n"
      "the run before any detection), 2 bad usage.\n",
      out);
}
