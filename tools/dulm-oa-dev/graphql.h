// A reader for the small part of GraphQL that the stand-in OA server answers: one operation
// (an anonymous selection set, or "query" / "mutation" with an optional name) whose fields
// carry arguments and selection sets. Fragments, variables, directives and block strings are
// refused.
//
//   document   := [("query" | "mutation") [Name]] selection-set
//   selection-set := "{" field+ "}"
//   field      := [Name ":"] Name ["(" (Name ":" value)+ ")"] [selection-set]
//   value      := String | Int | Float | "true" | "false" | "null" | Name
//               | "[" value* "]" | "{" (Name ":" value)* "}"
// Commas, white space, line ends and "#" comments are ignored between tokens. A string is read
// by GraphQL's rules: \" \\ \/ \b \f \n \r \t and \uXXXX (surrogate pairs joined) are escapes,
// a raw line end ends nothing but is an error, and the text must be valid UTF-8.

#ifndef DULM_TOOLS_OA_DEV_GRAPHQL_H_
#define DULM_TOOLS_OA_DEV_GRAPHQL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dulm::oadev {

struct Value {
  enum Kind { kString, kInt, kFloat, kBool, kNull, kEnum, kList, kObject } kind = kNull;
  std::string text;  // the decoded string, or the literal as written for the other scalars
  std::vector<Value> items;                    // kList
  std::vector<std::pair<std::string, Value>> members;  // kObject
};

struct Field {
  std::string alias;  // empty without one
  std::string name;
  std::map<std::string, Value> arguments;
  std::vector<Field> selection;
};

struct Operation {
  std::string type;  // "query" or "mutation"
  std::string name;
  std::vector<Field> fields;
};

// Reads `text` into *op. False with a reason in *error when it is not a document of the form
// above.
bool ParseOperation(std::string_view text, Operation* op, std::string* error);

}  // namespace dulm::oadev

#endif  // DULM_TOOLS_OA_DEV_GRAPHQL_H_
