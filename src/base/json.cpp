#include "base/json.h"

#include <array>
#include <bit>
#include <charconv>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/large_pages.h"
#include "base/text.h"
#include "base/utf8_decode.h"

namespace sorn::json {
namespace {

using simdjson::dom::element_type;

Error parseError(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return Error("json: no value found");
    case simdjson::TAPE_ERROR:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
    case simdjson::TRAILING_CONTENT:
      return Error("json: invalid syntax");
    case simdjson::DEPTH_ERROR:
      return Error("json: nesting too deep");
    case simdjson::STRING_ERROR:
      return Error("json: invalid string");
    case simdjson::UNESCAPED_CHARS:
      return Error("json: unescaped control character in string");
    case simdjson::UNCLOSED_STRING:
      return Error("json: unterminated string");
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return Error("json: invalid literal");
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
      return Error("json: invalid or out-of-range number");
    case simdjson::UTF8_ERROR:
      return Error("json: invalid utf-8");
    case simdjson::CAPACITY:
      return Error("json: document too large");
    case simdjson::MEMALLOC:
      return Error("json: out of memory");
    default:
      return Error(fmt::format("json: parse error {}", static_cast<int>(code)));
  }
}

const char* kindName(Element e) {
  switch (e.type()) {
    case element_type::OBJECT:
      return "object";
    case element_type::ARRAY:
      return "array";
    case element_type::STRING:
      return "string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// Type errors read "json: cannot unmarshal <what> into <type> value"; readObject turns the
// trailing "value" into field "<key path>" on the way out, the way nested records name them.
constexpr std::string_view kMismatchPrefix = "json: cannot unmarshal ";
constexpr std::string_view kInto = " into ";
constexpr std::string_view kFieldMark = "field \"";

Error mismatch(std::string_view what, std::string_view target) {
  return Error(fmt::format("{}{} into {} value", kMismatchPrefix, what, target));
}

Error kindMismatch(Element e, std::string_view target) {
  return mismatch(kindName(e), target);
}

Error inField(Error err, std::string_view key) {
  const std::string& text = err.text();
  if (!text.starts_with(kMismatchPrefix) || err.code() != Errc::Generic || !err.causes().empty())
    return err;
  const size_t into = text.find(kInto, kMismatchPrefix.size());
  if (into == std::string::npos)
    return err;
  const size_t typeEnd = text.find(' ', into + kInto.size());
  if (typeEnd == std::string::npos)
    return err;
  std::string_view rest = std::string_view(text).substr(typeEnd + 1);
  std::string path;
  if (rest == "value") {
    path = key;
  } else if (rest.starts_with(kFieldMark) && rest.size() > kFieldMark.size() &&
             rest.back() == '"') {
    path = fmt::format("{}.{}", key,
                       rest.substr(kFieldMark.size(), rest.size() - kFieldMark.size() - 1));
  } else {
    return err;
  }
  return Error(fmt::format("{} field \"{}\"", std::string_view(text).substr(0, typeEnd), path));
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i]))
    ++i;
  return i;
}

// End of the string literal opening at s[i], or npos when the input ends inside it.
size_t stringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\')
      ++j;
    else if (s[j] == '"')
      return j + 1;
  }
  return std::string_view::npos;
}

// End of the value starting at s[i] (not white space), or npos when the input ends inside it.
// Only the extent is found here; the parser judges the syntax of that prefix.
size_t valueEnd(std::string_view s, size_t i) {
  const char c = s[i];
  if (c == '"')
    return stringEnd(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t j = i; j < s.size(); ++j) {
      switch (s[j]) {
        case '"':
          j = stringEnd(s, j);
          if (j == std::string_view::npos)
            return j;
          --j;
          break;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0)
            return j + 1;
          break;
        default:
          break;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !isJsonSpace(s[j]) &&
         std::string_view("{}[],:\"").find(s[j]) == std::string_view::npos)
    ++j;
  return j == i ? i + 1 : j;
}

}  // namespace

namespace {

// A parser keeps the buffers it grew for the largest document it read. Making them anew for
// every document costs far more than the parsing itself (8 MiB of JSON: about 15 ms of fresh
// memory against 2 ms of parsing), so one parser, once its document is gone, waits for the
// next parse. Parsers grown past kKeptCapacity are let go rather than held.
constexpr size_t kKeptCapacity = size_t{16} << 20;

std::mutex spareMutex;
std::unique_ptr<simdjson::dom::parser> spareParser;

// The parser's three large buffers, sized as simdjson sizes them for `capacity` bytes of input:
// the tape (a word per value), the unescaped strings, and stage 1's structural indexes.
void adviseParserLargePages(simdjson::dom::parser& parser, size_t capacity) {
  adviseLargePages(parser.doc.tape.get(), (capacity + 3) * sizeof(uint64_t));
  adviseLargePages(parser.doc.string_buf.get(), 5 * capacity / 3 + simdjson::SIMDJSON_PADDING);
  if (parser.implementation)
    adviseLargePages(parser.implementation->structural_indexes.get(), capacity * sizeof(uint32_t));
}

std::shared_ptr<simdjson::dom::parser> takeParser() {
  std::unique_ptr<simdjson::dom::parser> parser;
  {
    std::lock_guard lock(spareMutex);
    parser = std::move(spareParser);
  }
  if (!parser)
    parser = std::make_unique<simdjson::dom::parser>();
  return std::shared_ptr<simdjson::dom::parser>(parser.release(), [](simdjson::dom::parser* p) {
    std::unique_ptr<simdjson::dom::parser> done(p);
    if (done->capacity() > kKeptCapacity)
      return;
    std::lock_guard lock(spareMutex);
    if (!spareParser)
      spareParser = std::move(done);
  });
}

}  // namespace

Result<Document> parse(PaddedView bytes) {
  Document doc;
  doc.parser_ = takeParser();
  // Grown with room to spare, so that a larger document next (the installed manifest, indented,
  // after the served one) reuses the memory this one has touched instead of fresh memory.
  // (The parser's own document is sized by its public member's allocate, which simdjson marks
  // as internal; it would otherwise be sized to each larger document anew.)
  if (doc.parser_->capacity() < bytes.size() && bytes.size() <= kKeptCapacity) {
    const size_t capacity = std::min(std::bit_ceil(2 * bytes.size()), kKeptCapacity);
    if (auto err = doc.parser_->allocate(capacity); err)
      return fail(parseError(err));
    if (auto err = doc.parser_->doc.allocate(capacity); err)
      return fail(parseError(err));
    adviseParserLargePages(*doc.parser_, capacity);
  }
  auto r = doc.parser_->parse(bytes.data(), bytes.size(), bytes.padding() < kPadding);
  if (r.error())
    return fail(parseError(r.error()));
  doc.root_ = r.value_unsafe();
  return doc;
}

Result<Document> parse(std::string_view bytes) {
  return parse(PaddedView(bytes, bytes.size()));
}

Result<FirstValue> parseFirst(PaddedView bytes) {
  // Nearly always the input is one value alone: parsing it whole spares finding its end.
  if (Result<Document> whole = parse(bytes))
    return FirstValue{std::move(*whole), false};
  const size_t start = skipSpace(bytes, 0);
  if (start == bytes.size())
    return fail(parseError(simdjson::EMPTY));
  const size_t end = valueEnd(bytes, start);
  if (end == std::string_view::npos) {
    // The value runs to the end of the input: let the parser say what is wrong with it.
    SORN_ASSIGN(auto doc, parse(bytes));
    return FirstValue{std::move(doc), false};
  }
  SORN_ASSIGN(auto doc, parse(PaddedView(bytes.substr(0, end), bytes.capacity())));
  return FirstValue{std::move(doc), skipSpace(bytes, end) < bytes.size()};
}

Result<FirstValue> parseFirst(std::string_view bytes) {
  return parseFirst(PaddedView(bytes, bytes.size()));
}

Result<void> readObject(Element e, std::initializer_list<Field> fields, UnknownKeys unknown) {
  if (e.is_null())
    return {};
  if (e.type() != element_type::OBJECT)
    return fail(kindMismatch(e, "object"));
  const simdjson::dom::object object = e.get_object().value_unsafe();
  for (auto [key, value] : object) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const Field& f : fields) {
        if (equalFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) {
      if (unknown == UnknownKeys::Refuse)
        return fail(fmt::format("json: unknown field {}", quote(key)));
      continue;
    }
    if (auto r = match->read(value); !r)
      return fail(inField(std::move(r).error(), match->key));
  }
  return {};
}

Result<void> readString(Element e, std::string& out) {
  if (e.is_null())
    return {};
  if (e.type() != element_type::STRING)
    return fail(kindMismatch(e, "string"));
  out = std::string(e.get_string().value_unsafe());
  return {};
}

Result<void> readInt64(Element e, int64_t& out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return {};
    case element_type::INT64:
      out = e.get_int64().value_unsafe();
      return {};
    case element_type::UINT64:
      // The parser keeps only values above the int64 range as unsigned.
      return fail(mismatch("out-of-range number", "int64"));
    case element_type::DOUBLE:
      return fail(mismatch("non-integer number", "int64"));
    default:
      return fail(kindMismatch(e, "int64"));
  }
}

Result<void> readBool(Element e, bool& out) {
  if (e.is_null())
    return {};
  if (e.type() != element_type::BOOL)
    return fail(kindMismatch(e, "bool"));
  out = e.get_bool().value_unsafe();
  return {};
}

Result<void> readOptionalBool(Element e, std::optional<bool>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  bool v = false;
  SORN_TRY(readBool(e, v));
  out = v;
  return {};
}

Result<void> readList(Element e, std::optional<std::vector<Element>>& out) {
  if (e.is_null()) {
    out.reset();
    return {};
  }
  if (e.type() != element_type::ARRAY)
    return fail(kindMismatch(e, "array"));
  auto array = e.get_array().value_unsafe();
  std::vector<Element> items;
  items.reserve(array.size());
  for (Element item : array)
    items.push_back(item);
  out = std::move(items);
  return {};
}

Result<void> readStringList(Element e, std::optional<std::vector<std::string>>& out) {
  return readListOf(e, out, [](Element item, std::string& s) { return readString(item, s); });
}

// Writer.

namespace {

// ASCII bytes written as they are; everything else goes through the escaping rules.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'})
    t[c] = false;
  return t;
}();

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Long runs of plain text (paths, digests) are appended at once.
    size_t run = i;
    while (run < s.size() && kPlainAscii[static_cast<unsigned char>(s[run])])
      ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size())
        break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const detail::Utf8Step step = detail::decodeUtf8(s, i);
      if (step.length == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (step.codePoint == 0x2028 || step.codePoint == 0x2029) {
        out.append(step.codePoint == 0x2028 ? "\\u2028" : "\\u2029");
        i += step.length;
      } else {
        out.append(s.substr(i, step.length));
        i += step.length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '<':
      case '>':
      case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

void Writer::reserve(size_t bytes) {
  out_.reserve(bytes);
  adviseLargePages(out_.data(), out_.capacity());
}

void Writer::newline() {
  if (style_ != Style::Indented)
    return;
  out_.push_back('\n');
  out_.append(2 * stack_.size(), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty())
    return;
  Level& top = stack_.back();
  if (!top.empty)
    out_.push_back(',');
  top.empty = false;
  newline();
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({.array = false});
}

void Writer::setSink(size_t size, Sink sink) {
  pieceSize_ = size;
  sink_ = std::move(sink);
}

void Writer::flush() {
  if (sink_ && !out_.empty())
    sink_(out_);
  out_.clear();
}

void Writer::close(char bracket) {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty)
    newline();
  out_.push_back(bracket);
  if (sink_ && out_.size() >= pieceSize_)
    flush();
}

void Writer::endObject() {
  close('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({.array = true});
}

void Writer::endArray() {
  close(']');
}

void Writer::key(std::string_view k) {
  Level& top = stack_.back();
  if (!top.empty)
    out_.push_back(',');
  top.empty = false;
  newline();
  appendQuoted(out_, k);
  out_.push_back(':');
  if (style_ == Style::Indented)
    out_.push_back(' ');
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::int64(int64_t v) {
  beforeValue();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

void Writer::uint64(uint64_t v) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::boolean(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

}  // namespace sorn::json
