// Parsed form of a template: the trees that the parser builds and the executor walks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/template/value.h"

namespace yub::common::tmpl::detail {

struct Pos {
  int line = 1;
  int col = 1;
};

struct Pipe;

enum class ArgType { kField, kChain, kVariable, kIdentifier, kDot, kNil, kConst, kBadConst, kPipe };

// One operand of a command.
struct Arg {
  ArgType type = ArgType::kDot;
  Pos pos;
  std::string_view source;           // the operand's text, for error messages
  std::string name;                  // variable or function name
  std::vector<std::string> fields;   // field names after the operand (.a.b)
  Value constant;                    // kConst
  int func = -1;                     // kIdentifier: index into the set's function names
  std::unique_ptr<Pipe> pipe;        // kPipe, and the base of a kChain
};

struct Command {
  Pos pos;
  std::string_view source;
  std::vector<Arg> args;
};

struct Pipe {
  Pos pos;
  std::string_view source;
  bool is_assign = false;
  std::vector<std::string> decl;
  std::vector<Command> cmds;
};

enum class NodeType { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeType type = NodeType::kText;
  Pos pos;
  std::string text;                 // kText; kTemplate: the template's name
  std::unique_ptr<Pipe> pipe;       // kAction, kIf, kRange, kWith, kTemplate (may be null)
  std::vector<Node> list;
  std::vector<Node> else_list;
};

struct Tree {
  std::string name;
  std::string parse_name;  // the template whose text held this one
  std::vector<Node> root;
  bool empty = true;       // only blank text and comments
};

// All trees of one parse, sharing the function names they call.
struct Set {
  std::string main;
  std::vector<std::unique_ptr<const std::string>> texts;  // the source texts that views point into
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> trees;
  std::vector<std::string> func_names;
};

}  // namespace yub::common::tmpl::detail
