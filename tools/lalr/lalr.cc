// A small LALR(1) parser generator for the engine's grammar. It reads one grammar file and
// writes one C++ source holding the parse tables, the reduce actions and the destructors of
// the grammar's symbols, followed by the driver (included from the file named on the command
// line). Conflicts are resolved only by the precedence list; any other conflict is reported
// and the generator fails, so the build fails with it.
//
// Grammar file:
//   %include { code }            copied verbatim to the top of the output
//   %token NAME=CODE ...         terminals and their fixed codes (0 is end of input)
//   %wildcard NAME               the token tried when a token has no action in a state
//   %wildcard_excludes NAME ...  tokens the wildcard never stands for
//   %left|%right|%nonassoc NAME ...   precedence levels, lowest first
//   %type sym {C++ type}         value type of a nonterminal (terminals are Token)
//   %destructor sym { code }     frees an unreduced value; $$ names it
//   %start sym
//   lhs(A) ::= sym(B) SYM ... . [PRECSYM] { code }
// In actions the labels stand for the values; a labelled right-hand value belongs to the action,
// an unlabelled one that has a destructor is destroyed after the action runs.
#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMaxTerminal = 256;  // terminal codes are below this
using TermSet = std::bitset<kMaxTerminal>;

enum class Assoc { None, Left, Right, Nonassoc };

struct Symbol {
  std::string name;
  bool terminal = false;
  int code = -1;  // terminals: token code; nonterminals: index from kMaxTerminal
  int prec = -1;
  Assoc assoc = Assoc::None;
  std::string type;        // nonterminals
  std::string destructor;  // nonterminals
  int typeIndex = 0;       // member of the value union (0 = Token)
  bool nullable = false;
  TermSet first;
  std::vector<int> rules;  // rules with this symbol on the left
};

struct Rule {
  int lhs;
  std::string lhsLabel;
  std::vector<int> rhs;
  std::vector<std::string> labels;
  int precSym = -1;
  std::string code;
  int line;
  int index;
};

struct Config {
  int rule;
  int dot;
  TermSet follow;
  std::vector<std::pair<int, int>> links;  // (state, config index) receiving our follow set
};

struct State {
  std::vector<Config> configs;  // kernel first, then closure
  int kernelSize;
  std::map<int, int> gotoOn;  // symbol -> state
};

std::vector<Symbol> symbols;
std::map<std::string, int> symbolIndex;
std::vector<Rule> rules;
std::string includeCode;
std::string startName;
int wildcard = -1;
std::set<int> wildcardExcluded;
int precLevel = 0;
std::string grammarPath;

[[noreturn]] void fail(int line, const std::string& message) {
  std::cerr << grammarPath << ":" << line << ": " << message << "\n";
  std::exit(1);
}

int symbolFor(const std::string& name, int line) {
  auto it = symbolIndex.find(name);
  if (it != symbolIndex.end()) return it->second;
  if (std::isupper(static_cast<unsigned char>(name[0]))) fail(line, "undeclared token " + name);
  Symbol s;
  s.name = name;
  symbols.push_back(s);
  symbolIndex[name] = static_cast<int>(symbols.size()) - 1;
  return static_cast<int>(symbols.size()) - 1;
}

// ---- Reading the grammar ----

struct Lexer {
  std::string text;
  std::size_t pos = 0;
  int line = 1;

  void skipSpace() {
    for (;;) {
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        if (text[pos] == '\n') line++;
        pos++;
      }
      if (text.compare(pos, 2, "//") == 0) {
        while (pos < text.size() && text[pos] != '\n') pos++;
      } else if (text.compare(pos, 2, "/*") == 0) {
        std::size_t end = text.find("*/", pos + 2);
        if (end == std::string::npos) fail(line, "unterminated comment");
        for (std::size_t i = pos; i < end; i++) line += text[i] == '\n';
        pos = end + 2;
      } else {
        return;
      }
    }
  }
  bool atEnd() {
    skipSpace();
    return pos >= text.size();
  }
  // A word, a directive (%name), "::=", or a single punctuation byte.
  std::string next() {
    skipSpace();
    if (pos >= text.size()) fail(line, "unexpected end of grammar");
    std::size_t start = pos;
    char c = text[pos];
    if (c == '%' || std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      pos++;
      while (pos < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) {
        pos++;
      }
      return text.substr(start, pos - start);
    }
    if (text.compare(pos, 3, "::=") == 0) {
      pos += 3;
      return "::=";
    }
    pos++;
    return std::string(1, c);
  }
  std::string peek() {
    if (atEnd()) return "";
    std::size_t p = pos;
    int l = line;
    std::string t = next();
    pos = p;
    line = l;
    return t;
  }
  // A { ... } block with balanced braces; strings, character literals and comments are skipped
  // whole so that braces inside them do not count.
  std::string block() {
    skipSpace();
    if (pos >= text.size() || text[pos] != '{') fail(line, "expected {");
    std::size_t start = ++pos;
    int depth = 1;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '\n') line++;
      if (c == '"' || c == '\'') {
        pos++;
        while (pos < text.size() && text[pos] != c) {
          if (text[pos] == '\\') pos++;
          pos++;
        }
      } else if (text.compare(pos, 2, "//") == 0) {
        while (pos < text.size() && text[pos] != '\n') pos++;
        continue;
      } else if (text.compare(pos, 2, "/*") == 0) {
        std::size_t end = text.find("*/", pos + 2);
        if (end == std::string::npos) fail(line, "unterminated comment");
        pos = end + 1;
      } else if (c == '{') {
        depth++;
      } else if (c == '}') {
        if (--depth == 0) {
          pos++;
          return text.substr(start, pos - 1 - start);
        }
      }
      pos++;
    }
    fail(line, "unterminated block");
  }
};

void readGrammar(Lexer& lx) {
  while (!lx.atEnd()) {
    int line = lx.line;
    std::string t = lx.next();
    if (t == "%include") {
      includeCode += lx.block();
      includeCode += "\n";
    } else if (t == "%token") {
      while (std::isupper(static_cast<unsigned char>(lx.peek().c_str()[0]))) {
        std::string name = lx.next();
        if (lx.next() != "=") fail(lx.line, "expected = after token " + name);
        int code = std::atoi(lx.next().c_str());
        if (code <= 0 || code >= kMaxTerminal) fail(lx.line, "bad code for " + name);
        if (symbolIndex.count(name)) fail(lx.line, "token declared twice: " + name);
        for (const Symbol& s : symbols) {
          if (s.terminal && s.code == code) fail(lx.line, "code used twice: " + name);
        }
        Symbol s;
        s.name = name;
        s.terminal = true;
        s.code = code;
        symbols.push_back(s);
        symbolIndex[name] = static_cast<int>(symbols.size()) - 1;
      }
    } else if (t == "%wildcard") {
      wildcard = symbolFor(lx.next(), line);
    } else if (t == "%wildcard_excludes") {
      while (std::isupper(static_cast<unsigned char>(lx.peek().c_str()[0]))) {
        wildcardExcluded.insert(symbols[symbolFor(lx.next(), line)].code);
      }
    } else if (t == "%left" || t == "%right" || t == "%nonassoc") {
      Assoc a = t == "%left" ? Assoc::Left : t == "%right" ? Assoc::Right : Assoc::Nonassoc;
      precLevel++;
      while (std::isupper(static_cast<unsigned char>(lx.peek().c_str()[0]))) {
        Symbol& s = symbols[symbolFor(lx.next(), line)];
        if (s.prec >= 0) fail(line, "precedence given twice: " + s.name);
        s.prec = precLevel;
        s.assoc = a;
      }
    } else if (t == "%type") {
      int s = symbolFor(lx.next(), line);
      symbols[s].type = lx.block();
    } else if (t == "%destructor") {
      int s = symbolFor(lx.next(), line);
      symbols[s].destructor = lx.block();
    } else if (t == "%start") {
      startName = lx.next();
    } else if (t[0] == '%') {
      fail(line, "unknown directive " + t);
    }
    if (t[0] == '%') {
      if (lx.peek() == ".") lx.next();  // a directive may end in a period
      continue;
    } else {
      Rule r;
      r.line = line;
      r.lhs = symbolFor(t, line);
      if (symbols[r.lhs].terminal) fail(line, "terminal on the left: " + t);
      if (lx.peek() == "(") {
        lx.next();
        r.lhsLabel = lx.next();
        if (lx.next() != ")") fail(line, "expected )");
      }
      if (lx.next() != "::=") fail(line, "expected ::=");
      for (;;) {
        std::string s = lx.next();
        if (s == ".") break;
        if (!std::isalpha(static_cast<unsigned char>(s[0]))) fail(lx.line, "bad symbol " + s);
        r.rhs.push_back(symbolFor(s, lx.line));
        std::string label;
        if (lx.peek() == "(") {
          lx.next();
          label = lx.next();
          if (lx.next() != ")") fail(lx.line, "expected )");
        }
        r.labels.push_back(label);
      }
      if (lx.peek() == "[") {
        lx.next();
        r.precSym = symbolFor(lx.next(), lx.line);
        if (lx.next() != "]") fail(lx.line, "expected ]");
      }
      if (lx.peek() == "{") r.code = lx.block();
      r.index = static_cast<int>(rules.size());
      rules.push_back(r);
    }
  }
}

// ---- Analysis ----

void computeFirstSets() {
  for (Symbol& s : symbols) {
    if (s.terminal) s.first.set(static_cast<std::size_t>(s.code));
  }
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& r : rules) {
      Symbol& lhs = symbols[r.lhs];
      bool allNullable = true;
      for (int x : r.rhs) {
        TermSet before = lhs.first;
        lhs.first |= symbols[x].first;
        if (lhs.first != before) changed = true;
        if (!symbols[x].nullable) {
          allNullable = false;
          break;
        }
      }
      if (allNullable && !lhs.nullable) {
        lhs.nullable = true;
        changed = true;
      }
    }
  }
}

std::vector<State> states;
std::map<std::vector<std::pair<int, int>>, int> stateOfKernel;

int rulePrecedence(const Rule& r) {
  if (r.precSym >= 0) return r.precSym;
  for (int x : r.rhs) {
    if (symbols[x].terminal && symbols[x].prec >= 0) return x;  // leftmost terminal with one
  }
  return -1;
}

// Adds the closure items of state s (its kernel is in place).
void closeState(State& st) {
  std::map<std::pair<int, int>, int> seen;
  for (int i = 0; i < static_cast<int>(st.configs.size()); i++) {
    seen[{st.configs[i].rule, st.configs[i].dot}] = i;
  }
  for (int i = 0; i < static_cast<int>(st.configs.size()); i++) {
    const Rule& r = rules[st.configs[i].rule];
    int dot = st.configs[i].dot;
    if (dot >= static_cast<int>(r.rhs.size())) continue;
    const Symbol& b = symbols[r.rhs[dot]];
    if (b.terminal) continue;
    for (int ri : b.rules) {
      auto key = std::make_pair(ri, 0);
      if (!seen.count(key)) {
        seen[key] = static_cast<int>(st.configs.size());
        st.configs.push_back(Config{ri, 0, {}, {}});
      }
    }
  }
}

int stateFor(std::vector<std::pair<int, int>> kernel) {
  std::sort(kernel.begin(), kernel.end());
  auto it = stateOfKernel.find(kernel);
  if (it != stateOfKernel.end()) return it->second;
  State st;
  for (auto [rule, dot] : kernel) st.configs.push_back(Config{rule, dot, {}, {}});
  st.kernelSize = static_cast<int>(kernel.size());
  closeState(st);
  states.push_back(st);
  int id = static_cast<int>(states.size()) - 1;
  stateOfKernel[kernel] = id;
  return id;
}

int configIndex(const State& st, int rule, int dot) {
  for (int i = 0; i < static_cast<int>(st.configs.size()); i++) {
    if (st.configs[i].rule == rule && st.configs[i].dot == dot) return i;
  }
  return -1;
}

void buildStates(int acceptRule) {
  stateFor({{acceptRule, 0}});
  for (std::size_t s = 0; s < states.size(); s++) {
    std::map<int, std::vector<std::pair<int, int>>> kernels;  // symbol -> advanced items
    for (const Config& c : states[s].configs) {
      const Rule& r = rules[c.rule];
      if (c.dot < static_cast<int>(r.rhs.size())) kernels[r.rhs[c.dot]].push_back({c.rule, c.dot + 1});
    }
    for (auto& [sym, kernel] : kernels) {
      int target = stateFor(kernel);
      states[s].gotoOn[sym] = target;
    }
  }
  // Lookahead links: within a state from an item to the items its closure added, and from an
  // item to its advanced form in the goto state. Spontaneous lookaheads are FIRST of the rest.
  for (std::size_t s = 0; s < states.size(); s++) {
    State& st = states[s];
    for (int i = 0; i < static_cast<int>(st.configs.size()); i++) {
      const Rule& r = rules[st.configs[i].rule];
      int dot = st.configs[i].dot;
      if (dot >= static_cast<int>(r.rhs.size())) continue;
      int x = r.rhs[dot];
      int target = st.gotoOn[x];
      int ti = configIndex(states[target], st.configs[i].rule, dot + 1);
      st.configs[i].links.push_back({target, ti});
      if (symbols[x].terminal) continue;
      TermSet rest;
      bool restNullable = true;
      for (std::size_t k = dot + 1; k < r.rhs.size(); k++) {
        rest |= symbols[r.rhs[k]].first;
        if (!symbols[r.rhs[k]].nullable) {
          restNullable = false;
          break;
        }
      }
      for (int ri : symbols[x].rules) {
        int ci = configIndex(st, ri, 0);
        st.configs[ci].follow |= rest;
        if (restNullable) st.configs[i].links.push_back({static_cast<int>(s), ci});
      }
    }
  }
  states[0].configs[0].follow.set(0);  // end of input follows the start symbol
  bool changed = true;
  while (changed) {
    changed = false;
    for (State& st : states) {
      for (Config& c : st.configs) {
        for (auto [ts, ti] : c.links) {
          Config& d = states[ts].configs[ti];
          TermSet merged = d.follow | c.follow;
          if (merged != d.follow) {
            d.follow = merged;
            changed = true;
          }
        }
      }
    }
  }
}

// ---- Actions ----

enum class ActKind { Shift, Reduce, Accept, Error };
struct Action {
  ActKind kind;
  int value;  // target state or rule
};

std::vector<std::map<int, Action>> actions;  // per state: terminal code -> action
std::vector<int> defaultRule;                 // per state: -1 = error
int conflicts = 0;

std::string itemText(int rule, int dot) {
  const Rule& r = rules[rule];
  std::string s = symbols[r.lhs].name + " ::=";
  for (std::size_t i = 0; i <= r.rhs.size(); i++) {
    if (static_cast<int>(i) == dot) s += " .";
    if (i < r.rhs.size()) s += " " + symbols[r.rhs[i]].name;
  }
  return s;
}

std::string terminalName(int code) {
  if (code == 0) return "$";
  for (const Symbol& s : symbols) {
    if (s.terminal && s.code == code) return s.name;
  }
  return "?";
}

void buildActions(int acceptRule) {
  actions.resize(states.size());
  defaultRule.assign(states.size(), -1);
  for (std::size_t s = 0; s < states.size(); s++) {
    auto& act = actions[s];
    for (const Config& c : states[s].configs) {
      const Rule& r = rules[c.rule];
      if (c.dot < static_cast<int>(r.rhs.size())) {
        int x = r.rhs[c.dot];
        if (symbols[x].terminal) act[symbols[x].code] = {ActKind::Shift, states[s].gotoOn[x]};
      }
    }
    for (const Config& c : states[s].configs) {
      const Rule& r = rules[c.rule];
      if (c.dot != static_cast<int>(r.rhs.size())) continue;
      for (int t = 0; t < kMaxTerminal; t++) {
        if (!c.follow.test(static_cast<std::size_t>(t))) continue;
        Action reduce = c.rule == acceptRule ? Action{ActKind::Accept, 0}
                                             : Action{ActKind::Reduce, c.rule};
        auto it = act.find(t);
        if (it == act.end()) {
          act[t] = reduce;
          continue;
        }
        Action& old = it->second;
        if (old.kind == ActKind::Shift) {
          int rp = rulePrecedence(r);
          int tsym = symbolIndex[terminalName(t)];
          const Symbol& ts = symbols[tsym];
          if (rp < 0 || ts.prec < 0) {
            std::cerr << grammarPath << ":" << r.line << ": shift/reduce conflict in state " << s
                      << " on " << ts.name << ": " << itemText(c.rule, c.dot) << "\n";
            conflicts++;
            continue;
          }
          const Symbol& rs = symbols[rp];
          if (rs.prec > ts.prec) {
            old = reduce;
          } else if (rs.prec == ts.prec) {
            if (rs.assoc == Assoc::Left) old = reduce;
            if (rs.assoc == Assoc::Nonassoc) old = {ActKind::Error, 0};
            // right-associative: keep the shift
          }
        } else if (old.kind == ActKind::Reduce && reduce.kind == ActKind::Reduce &&
                   rulePrecedence(r) >= 0 && rulePrecedence(rules[old.value]) >= 0 &&
                   symbols[rulePrecedence(r)].prec != symbols[rulePrecedence(rules[old.value])].prec) {
          // Two reductions: the rule of higher precedence wins (a BETWEEN's AND, say, over
          // the logical AND of its operands).
          if (symbols[rulePrecedence(r)].prec > symbols[rulePrecedence(rules[old.value])].prec) {
            old = reduce;
          }
        } else if (old.kind == ActKind::Reduce || old.kind == ActKind::Accept) {
          std::cerr << grammarPath << ":" << r.line << ": reduce/reduce conflict in state " << s
                    << " on " << terminalName(t) << ": " << itemText(c.rule, c.dot) << " and "
                    << itemText(old.value, static_cast<int>(rules[old.value].rhs.size())) << "\n";
          conflicts++;
        }
      }
    }
    // The default is the most frequent reduction; explicit entries stay, so a token with an
    // action of its own never falls back to an identifier or the wildcard.
    std::map<int, int> counts;
    for (auto& [t, a] : act) {
      if (a.kind == ActKind::Reduce) counts[a.value]++;
    }
    int best = -1, bestCount = 0;
    for (auto [rule, n] : counts) {
      if (n > bestCount) {
        best = rule;
        bestCount = n;
      }
    }
    defaultRule[s] = best;
  }
}

// ---- Output ----

// Replaces whole-word labels in code by their value expressions; string and character literals
// are copied unchanged.
std::string substitute(const std::string& code, const std::map<std::string, std::string>& names) {
  std::string out;
  std::size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < code.size() && code[j] != c) {
        if (code[j] == '\\') j++;
        j++;
      }
      out += code.substr(i, j + 1 - i);
      i = j + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < code.size() && (std::isalnum(static_cast<unsigned char>(code[j])) || code[j] == '_')) j++;
      std::string word = code.substr(i, j - i);
      auto it = names.find(word);
      bool member = i > 0 && (code[i - 1] == '.' || (i > 1 && code[i - 1] == '>' && code[i - 2] == '-'));
      out += it != names.end() && !member ? it->second : word;
      i = j;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  std::size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
  return s;
}

void writeOutput(std::ostream& out, const std::string& driverPath, int acceptRule) {
  int nStates = static_cast<int>(states.size());
  int nRules = static_cast<int>(rules.size());
  out << "// Generated by tools/lalr from " << grammarPath << ". Do not edit.\n";
  out << includeCode << "\n";
  // Types: index 0 is the token; one member per distinct nonterminal type.
  std::vector<std::string> types = {"Token"};
  for (Symbol& s : symbols) {
    if (s.terminal || s.type.empty()) continue;
    auto it = std::find(types.begin(), types.end(), s.type);
    if (it == types.end()) {
      types.push_back(s.type);
      s.typeIndex = static_cast<int>(types.size()) - 1;
    } else {
      s.typeIndex = static_cast<int>(it - types.begin());
    }
  }
  out << "namespace {\n";
  for (const Symbol& s : symbols) {
    if (s.terminal) out << "static_assert(TK_" << s.name << " == " << s.code << ");\n";
  }
  out << "union ParserValue {\n";
  for (std::size_t i = 0; i < types.size(); i++) out << "  " << types[i] << " v" << i << ";\n";
  out << "};\n";
  out << "static_assert(std::is_trivial_v<ParserValue>);\n";
  out << "constexpr int kStateCount = " << nStates << ";\n";
  out << "constexpr int kRuleCount = " << nRules << ";\n";
  out << "constexpr int kActError = kStateCount + kRuleCount;\n";
  out << "constexpr int kActAccept = kActError + 1;\n";
  out << "constexpr int kWildcard = " << (wildcard >= 0 ? symbols[wildcard].code : -1) << ";\n";
  out << "struct ActionEntry { std::uint8_t terminal; std::uint16_t action; };\n";
  out << "struct GotoEntry { std::uint16_t nonterminal; std::uint16_t state; };\n";
  out << "struct RuleInfo { std::uint16_t lhs; std::uint8_t rhsCount; };\n";
  out << "// A stack entry: terminals carry their token code, nonterminals 256 + their number.\n";
  out << "struct ParserStackEntry { std::uint16_t state; std::uint16_t symbol; ParserValue value; };\n";
  out << "}  // namespace\n\n";
  // Action rows, sorted by terminal.
  std::vector<int> actStart, gotoStart;
  out << "static const ActionEntry kActions[] = {\n";
  int count = 0;
  for (int s = 0; s < nStates; s++) {
    actStart.push_back(count);
    out << "  ";
    for (auto& [t, a] : actions[s]) {
      int code = a.kind == ActKind::Shift    ? a.value
                 : a.kind == ActKind::Reduce ? nStates + a.value
                 : a.kind == ActKind::Accept ? nStates + nRules + 1
                                             : nStates + nRules;
      out << "{" << t << "," << code << "},";
      count++;
    }
    out << "  // " << s << "\n";
  }
  actStart.push_back(count);
  out << "  {0, 0}};\n";
  out << "static const std::uint32_t kActionStart[] = {";
  for (std::size_t i = 0; i < actStart.size(); i++) out << (i % 16 ? "" : "\n  ") << actStart[i] << ",";
  out << "};\n";
  out << "static const std::uint16_t kDefaultAction[] = {";
  for (int s = 0; s < nStates; s++) {
    out << (s % 16 ? "" : "\n  ") << (defaultRule[s] >= 0 ? nStates + defaultRule[s] : nStates + nRules) << ",";
  }
  out << "};\n";
  out << "static const GotoEntry kGotos[] = {\n";
  count = 0;
  for (int s = 0; s < nStates; s++) {
    gotoStart.push_back(count);
    bool any = false;
    for (auto& [sym, target] : states[s].gotoOn) {
      if (symbols[sym].terminal) continue;
      if (!any) out << "  ";
      any = true;
      out << "{" << kMaxTerminal + sym << "," << target << "},";
      count++;
    }
    if (any) out << "  // " << s << "\n";
  }
  gotoStart.push_back(count);
  out << "  {0, 0}};\n";
  out << "static const std::uint32_t kGotoStart[] = {";
  for (std::size_t i = 0; i < gotoStart.size(); i++) out << (i % 16 ? "" : "\n  ") << gotoStart[i] << ",";
  out << "};\n";
  out << "static const RuleInfo kRules[] = {\n";
  for (const Rule& r : rules) {
    out << "  {" << kMaxTerminal + r.lhs << "," << r.rhs.size() << "},  // " << itemText(r.index, -1) << "\n";
  }
  out << "};\n";
  out << "static const bool kWildcardExcluded[256] = {";
  for (int t = 0; t < kMaxTerminal; t++) {
    out << (t % 32 ? "" : "\n  ") << (wildcardExcluded.count(t) ? "1," : "0,");
  }
  out << "};\n\n";
  // Symbol of each nonterminal index, and its destructor.
  out << "// Frees the value of a symbol popped without being reduced.\n";
  out << "static void destroySymbol(Parse* parse, int symbol, ParserValue* value) {\n";
  out << "  (void)parse;\n  (void)value;\n  switch (symbol) {\n";
  for (std::size_t i = 0; i < symbols.size(); i++) {
    const Symbol& s = symbols[i];
    if (s.terminal || s.destructor.empty()) continue;
    out << "    case " << kMaxTerminal + static_cast<int>(i) << ": {  // " << s.name << "\n      "
        << replaceAll(s.destructor, "$$", "(value->v" + std::to_string(s.typeIndex) + ")")
        << "\n      break;\n    }\n";
  }
  out << "    default:\n      break;\n  }\n}\n\n";
  // Reduce actions.
  out << "// Runs the action of `rule`; top points at the last right-hand entry. The left-hand\n";
  out << "// value goes to *lhs.\n";
  out << "static void reduceAction(Parse* parse, int rule, ParserStackEntry* top, ParserValue* lhs) {\n";
  out << "  (void)parse;\n  (void)top;\n  (void)lhs;\n  switch (rule) {\n";
  for (const Rule& r : rules) {
    if (r.index == acceptRule) continue;
    std::map<std::string, std::string> names;
    int n = static_cast<int>(r.rhs.size());
    const Symbol& l = symbols[r.lhs];
    if (!r.lhsLabel.empty()) names[r.lhsLabel] = "(lhs->v" + std::to_string(l.typeIndex) + ")";
    std::string after;
    for (int i = 0; i < n; i++) {
      const Symbol& x = symbols[r.rhs[i]];
      std::string ref = "(top[" + std::to_string(i - n + 1) + "].value.v" +
                        std::to_string(x.terminal ? 0 : x.typeIndex) + ")";
      if (!r.labels[i].empty()) {
        if (names.count(r.labels[i])) fail(r.line, "label used twice: " + r.labels[i]);
        names[r.labels[i]] = ref;
        if (r.code.find(r.labels[i]) == std::string::npos) {
          fail(r.line, "label " + r.labels[i] + " is not used");
        }
      } else if (!x.terminal && !x.destructor.empty()) {
        after += "      destroySymbol(parse, " + std::to_string(kMaxTerminal + r.rhs[i]) + ", &top[" +
                 std::to_string(i - n + 1) + "].value);\n";
      }
    }
    if (!r.lhsLabel.empty() && r.code.find(r.lhsLabel) == std::string::npos) {
      fail(r.line, "label " + r.lhsLabel + " is not used");
    }
    out << "    case " << r.index << ": {  // " << itemText(r.index, -1) << "\n";
    if (!r.code.empty()) out << "      " << substitute(r.code, names) << "\n";
    out << after;
    out << "      break;\n    }\n";
  }
  out << "    default:\n      break;\n  }\n}\n\n";
  std::ifstream driver(driverPath);
  if (!driver) {
    std::cerr << "cannot read " << driverPath << "\n";
    std::exit(1);
  }
  out << "#line 1 \"" << driverPath << "\"\n" << driver.rdbuf();
}

void writeReport(std::ostream& out) {
  for (std::size_t s = 0; s < states.size(); s++) {
    out << "State " << s << ":\n";
    for (const Config& c : states[s].configs) {
      out << "    " << itemText(c.rule, c.dot);
      if (c.dot == static_cast<int>(rules[c.rule].rhs.size())) {
        out << "   [";
        for (int t = 0; t < kMaxTerminal; t++) {
          if (c.follow.test(static_cast<std::size_t>(t))) out << " " << terminalName(t);
        }
        out << " ]";
      }
      out << "\n";
    }
    for (auto& [t, a] : actions[s]) {
      out << "    " << terminalName(t) << " "
          << (a.kind == ActKind::Shift ? "shift " : a.kind == ActKind::Reduce ? "reduce "
              : a.kind == ActKind::Accept ? "accept" : "error")
          << (a.kind == ActKind::Shift || a.kind == ActKind::Reduce ? std::to_string(a.value) : "")
          << "\n";
    }
    out << "    default " << (defaultRule[s] >= 0 ? "reduce " + std::to_string(defaultRule[s]) : "error") << "\n\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: lalr GRAMMAR DRIVER OUTPUT [REPORT]\n";
    return 2;
  }
  grammarPath = argv[1];
  std::ifstream in(grammarPath);
  if (!in) {
    std::cerr << "cannot read " << grammarPath << "\n";
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  Lexer lx;
  lx.text = buf.str();
  // Symbol 0 is end of input.
  Symbol end;
  end.name = "END_OF_INPUT";
  end.terminal = true;
  end.code = 0;
  symbols.push_back(end);
  symbolIndex[end.name] = 0;
  readGrammar(lx);
  if (startName.empty()) fail(1, "no %start");
  int start = symbolFor(startName, 1);
  // The accepting rule: $accept ::= start.
  Rule acc;
  acc.lhs = symbolFor("accept_", 1);
  acc.rhs = {start};
  acc.labels = {""};
  acc.line = 0;
  acc.index = static_cast<int>(rules.size());
  rules.push_back(acc);
  int acceptRule = acc.index;
  for (const Rule& r : rules) symbols[r.lhs].rules.push_back(r.index);
  for (const Symbol& s : symbols) {
    if (!s.terminal && s.rules.empty()) fail(1, "nonterminal without rules: " + s.name);
  }
  computeFirstSets();
  buildStates(acceptRule);
  buildActions(acceptRule);
  if (argc > 4) {
    std::ofstream rep(argv[4]);
    writeReport(rep);
  }
  if (conflicts > 0) {
    std::cerr << conflicts << " unresolved conflicts\n";
    return 1;
  }
  // Every rule must be reachable as a reduction somewhere, or the grammar has a dead rule.
  std::vector<bool> used(rules.size(), false);
  for (auto& row : actions) {
    for (auto& [t, a] : row) {
      if (a.kind == ActKind::Reduce) used[a.value] = true;
    }
  }
  for (const Rule& r : rules) {
    if (!used[r.index] && r.index != acceptRule) fail(r.line, "rule can never be reduced: " + itemText(r.index, -1));
  }
  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream out(tmp);
    writeOutput(out, argv[2], acceptRule);
    if (!out) {
      std::cerr << "cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[3]) != 0) {
    std::cerr << "cannot rename " << tmp << "\n";
    return 1;
  }
  return 0;
}
