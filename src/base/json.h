#pragma once
// JSON reading on simdjson with the matching rules our records need, and one writer with
// the exact byte format of signed data and metadata files.

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sorn::json {

using Element = simdjson::dom::element;

struct FirstValue;

// A parsed document; elements stay valid while it lives.
class Document {
 public:
  Element root() const { return root_; }

 private:
  friend Result<Document> parse(simdjson::padded_string_view);
  friend struct FirstValue;
  std::shared_ptr<simdjson::dom::parser> parser_;
  Element root_;
};

// Text followed by at least kPadding allocated bytes, which the parser reads in place instead
// of copying it into a padded buffer of its own first; for example a string whose capacity
// leaves that room: PaddedView(s). A view with less room is copied after all.
inline constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
using PaddedView = simdjson::padded_string_view;

// The whole input must be one JSON value with only white space around it.
Result<Document> parse(std::string_view bytes);
Result<Document> parse(PaddedView bytes);

// The first JSON value of the input; `trailing` is true when anything but white space follows.
struct FirstValue {
  Document doc;
  bool trailing = false;
};
Result<FirstValue> parseFirst(std::string_view bytes);
Result<FirstValue> parseFirst(PaddedView bytes);

enum class UnknownKeys { Refuse, Ignore };

// One key of a record and how to read its value.
struct Field {
  std::string_view key;
  std::function<Result<void>(Element)> read;
};

// Reads an object into fields. Keys match exactly first, then without regard to letter case
// (Unicode simple case folding). A null value or a null object leaves targets untouched.
// With UnknownKeys::Refuse, a key matching no field is an error: json: unknown field "k".
Result<void> readObject(Element e, std::initializer_list<Field> fields, UnknownKeys unknown);

// Scalars. null leaves `out` untouched. Wrong kinds, non-integers and integers outside the
// target's range are errors.
Result<void> readString(Element e, std::string& out);
Result<void> readInt64(Element e, int64_t& out);
Result<void> readBool(Element e, bool& out);
// Keeps null/absent apart from false.
Result<void> readOptionalBool(Element e, std::optional<bool>& out);

// Lists: null gives nullopt (absent), [] an empty vector.
Result<void> readList(Element e, std::optional<std::vector<Element>>& out);
Result<void> readStringList(Element e, std::optional<std::vector<std::string>>& out);

template <class T, class ReadItem>
Result<void> readListOf(Element e, std::optional<std::vector<T>>& out, ReadItem readItem) {
  std::optional<std::vector<Element>> items;
  SORN_TRY(readList(e, items));
  if (!items) {
    out.reset();
    return {};
  }
  std::vector<T> values(items->size());
  for (size_t i = 0; i < items->size(); ++i)
    SORN_TRY(readItem((*items)[i], values[i]));
  out = std::move(values);
  return {};
}

// Writer. Compact: no white space. Indented: two spaces per level, "key": value, one
// element per line, [] and {} for empty containers. Both escape ", \, control characters
// (\b \t \n \f \r, else \u00xx), <, >, & as \u003c \u003e \u0026, U+2028/U+2029, and write
// invalid UTF-8 as U+FFFD. No final line break.
class Writer {
 public:
  enum class Style { Compact, Indented };
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void boolean(bool v);
  void null();

  // Convenience: key then value.
  void field(std::string_view k, std::string_view v) { key(k), string(v); }
  void field(std::string_view k, const char* v) { key(k), string(v); }
  void field(std::string_view k, int64_t v) { key(k), int64(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }

  // Room for `bytes` of output, so that a large document is written without growth copies.
  void reserve(size_t bytes);

  // Output in pieces, for a large document that is looked at once and never kept: from now on,
  // whenever a container closes with at least `size` bytes written since the last piece, they go
  // to `sink` and are dropped; flush() sends what is left. The pieces joined are the text an
  // unbroken writer gives.
  using Sink = std::function<void(std::string_view piece)>;
  void setSink(size_t size, Sink sink);
  void flush();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void close(char bracket);
  struct Level {
    bool array;
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  size_t pieceSize_ = 0;
  Sink sink_;
};

// A JSON string literal of `s` under the writer's escaping rules, quotes included.
std::string quote(std::string_view s);

}  // namespace sorn::json
