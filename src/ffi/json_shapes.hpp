// The JSON shapes the Engine's methods read and write, for the method reference
// (scripts/gen_api_docs.py). Each feature declares the shapes its methods take and give where it
// declares the methods, in a function beside its method table, and registers it as it registers
// the table (ffi/engine_object.hpp):
//
//   void ticket_shapes(MethodShapes& s) {
//     s.takes<tickets::TicketFilter>("ticket_list", "filter_json")
//         .takes<tickets::TicketCursor>("ticket_list", "cursor_json")
//         .returns<tickets::TicketListPage>("ticket_list");
//   }
//   const EngineShapeTables kShapes{"tickets", ticket_shapes};
//
// The shapes are described from the records' own declarations (json/describe.hpp), each with every
// declared type its members name. The binding only gathers them: it names no feature's records.
// The module publishes the shapes as `_json_shapes` ({name: {"kind", "members", ..., "note"}}) and what
// each method takes and gives as `_method_shapes` ({method: {"params": {param: type}, "result":
// type}}, a type written as describe.hpp words it: "`TicketFilter`", "array of `KeyRecord`").
//
// A method's reference may also carry a note beside its docstring (`notes`), for what a user needs
// to know next to the method that its own text does not say; the module publishes them as
// `_method_notes` ({method: text}).
//
// A name that stands for two different shapes is left out, so that a link never leads to the wrong
// one: two declarations of one name that read differently, and a name a feature says is also given
// to JSON written without a declaration (named_elsewhere).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ffi/py.hpp"
#include "json/describe.hpp"

namespace quarn::ffi {

class MethodShapes {
 public:
  struct Link {
    std::vector<std::pair<std::string, std::string>> params;  // (parameter, its JSON's wording)
    std::string result;                                       // the result's wording, or empty
  };

  // A shape the methods' texts name (with every declared type its members name).
  template <class T>
  MethodShapes& add() {
    set_.add<T>();
    return *this;
  }
  // `method`'s parameter `param` is JSON text of T.
  template <class T>
  MethodShapes& takes(std::string_view method, std::string_view param) {
    links_[std::string(method)].params.emplace_back(std::string(param), json::wording<T>(set_));
    return *this;
  }
  // `method` answers JSON text of T (None aside, where the method says so).
  template <class T>
  MethodShapes& returns(std::string_view method) {
    links_[std::string(method)].result = json::wording<T>(set_);
    return *this;
  }
  // A sentence or two of what the shape means beyond its members' types (what a signature covers),
  // printed under the shape's heading. The shape is added with every declared type it names.
  template <class T>
  MethodShapes& note(std::string_view text) {
    notes_[set_.add<T>()] = std::string(text);
    return *this;
  }
  // A name the texts give to a declared shape for one use of it: a page of takedown notices is a
  // ContributionListPage. Published as the shape it names, saying so.
  MethodShapes& same_as(std::string_view name, std::string_view target) {
    same_as_.emplace_back(name, target);
    return *this;
  }
  // A name that is also given to JSON written without a declaration: not published.
  MethodShapes& named_elsewhere(std::string_view name) {
    elsewhere_.emplace(name);
    return *this;
  }

  // A note the method reference prints beside `method`'s docstring (one paragraph of Markdown).
  MethodShapes& notes(std::string_view method, std::string_view text) {
    method_notes_[std::string(method)] = std::string(text);
    return *this;
  }

  const json::ShapeSet& set() const { return set_; }
  const std::map<std::string, Link, std::less<>>& links() const { return links_; }
  const std::vector<std::pair<std::string, std::string>>& aliases() const { return same_as_; }
  const std::set<std::string, std::less<>>& elsewhere() const { return elsewhere_; }
  const std::map<std::string, std::string, std::less<>>& notes() const { return notes_; }
  const std::map<std::string, std::string, std::less<>>& method_notes() const { return method_notes_; }

 private:
  json::ShapeSet set_;
  std::map<std::string, Link, std::less<>> links_;
  std::vector<std::pair<std::string, std::string>> same_as_;
  std::set<std::string, std::less<>> elsewhere_;
  std::map<std::string, std::string, std::less<>> notes_;         // shape name -> its note
  std::map<std::string, std::string, std::less<>> method_notes_;  // method -> its note
};

// The registration of a feature's shape declarations, at namespace scope beside its method table's
// (`const EngineShapeTables kShapes{"tickets", ticket_shapes};`). The declarations run when the
// module publishes the shapes, in the bytewise order of the names, all into one MethodShapes.
struct EngineShapeTables {
  using Declare = void (*)(MethodShapes&);
  EngineShapeTables(const char* feature, Declare declare);
};

// A new reference to the shapes every registration declares, {name: {"kind", "members", ...}}
// (json/describe.hpp says what each holds), or nullptr with the error set.
PyObject* json_shapes();

// A new reference to {method: {"params": {param: wording}, "result": wording}}, or nullptr with the
// error set.
PyObject* method_shapes();

// A new reference to {method: note} of every note declared, or nullptr with the error set.
PyObject* method_notes();

}  // namespace quarn::ffi
