#include "core/json/parse.hpp"

#include "core/json/describe.hpp"
#include "core/json/reader.hpp"

namespace vorn::json {
namespace {

// Builds either tree from the same walk; depth is bounded by the nesting budget.
struct ValueBuilder {
  using Node = Value;
  using Seq = Array;
  using Map = Object;
  static void add(Map& m, std::string key, Node v) { m.insert(std::move(key), std::move(v)); }
};

struct ContentBuilder {
  using Node = Content;
  using Seq = Content::Seq;
  using Map = Content::Map;
  static void add(Map& m, std::string key, Node v) {
    m.push_back(ContentEntry{std::move(key), std::move(v)});
  }
};

template <class B>
Result<typename B::Node> read_any(Reader& r) {
  using Node = typename B::Node;
  int c = r.skip_whitespace();
  switch (c) {
    case '"': {
      VORN_ASSIGN(std::string s, r.read_string());
      return Node(std::move(s));
    }
    case 't':
      VORN_TRY(r.read_literal("true"));
      return Node(true);
    case 'f':
      VORN_TRY(r.read_literal("false"));
      return Node(false);
    case 'n':
      VORN_TRY(r.read_literal("null"));
      return Node();
    case '[': {
      VORN_TRY(r.enter());
      typename B::Seq seq;
      for (bool first = true;; first = false) {
        VORN_ASSIGN(bool more, r.seq_has_next(first));
        if (!more) break;
        VORN_ASSIGN(Node element, read_any<B>(r));
        seq.push_back(std::move(element));
      }
      VORN_TRY(r.expect_seq_end());
      r.leave();
      return Node(std::move(seq));
    }
    case '{': {
      VORN_TRY(r.enter());
      typename B::Map map;
      for (bool first = true;; first = false) {
        VORN_ASSIGN(bool more, r.map_has_next_key(first));
        if (!more) break;
        VORN_ASSIGN(std::string key, r.read_string());
        VORN_TRY(r.expect_colon());
        VORN_ASSIGN(Node v, read_any<B>(r));
        B::add(map, std::move(key), std::move(v));
      }
      VORN_TRY(r.expect_map_end());
      r.leave();
      return Node(std::move(map));
    }
    case -1:
      return r.peek_error(syntax::kEofValue);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        VORN_ASSIGN(Number n, r.read_number());
        switch (n.kind) {
          case Kind::kU64:
            return Node(n.u);
          case Kind::kI64:
            return Node(n.i);
          default:
            return Node(n.f);
        }
      }
      return r.peek_error(syntax::kExpectedValue);
  }
}

template <class B>
Result<typename B::Node> parse_whole(std::string_view text) {
  Reader r(text);
  VORN_ASSIGN(typename B::Node v, read_any<B>(r));
  VORN_TRY(r.expect_end());
  return v;
}

}  // namespace

Result<Value> json_stream_to_value(Reader& reader) { return read_any<ValueBuilder>(reader); }
Result<Content> json_stream_to_content(Reader& reader) { return read_any<ContentBuilder>(reader); }
Result<Value> parse_value(std::string_view text) { return parse_whole<ValueBuilder>(text); }
Result<Content> parse_content(std::string_view text) { return parse_whole<ContentBuilder>(text); }

}  // namespace vorn::json
