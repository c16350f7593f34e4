/*
 * Parses a subset of PTX text into kernels and runs them on the host. Tokenize splits the text
 * into word and punctuation tokens with line numbers. Parser turns them into Kernel records whose
 * instructions name numbered slots, and patches branch targets once each entry's labels are known.
 * Launch hands blocks to up to four worker threads through an atomic counter. Each worker fills
 * the slots no instruction writes, then runs up to kWarp threads at a time in a BlockRunner, which
 * splits threads into groups at divergent branches and reaches memory through its own DeviceMemory
 * copy.
 */
#include "PtxInterpreter.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace ptx {

// Relies on regions_ being sorted by base. upper_bound finds the first region starting above
// address, so the one before it is the only region that can hold it. The size test is written as
// bytes > size - offset so that offset + bytes cannot overflow. Example: base 0x1000, size 16,
// address 0x100C; offset 12 fits 4 bytes (4 > 4 is false) but rejects 8. On a hit the region's
// index is kept in last_.
uint8_t* DeviceMemory::FindSlow(uint64_t address, uint64_t bytes) {
  auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                             [](uint64_t a, const Region& r) { return a < r.base; });
  if (it == regions_.begin()) return nullptr;
  --it;
  const uint64_t offset = address - it->base;
  if (offset > it->size || bytes > it->size - offset) return nullptr;
  last_ = static_cast<size_t>(it - regions_.begin());
  return it->host + offset;
}

// Linear search returning the first kernel with this name; ParseEntry rejects a second entry of
// the same name, so there is at most one.
const Kernel* Module::Find(const std::string& name) const {
  for (const Kernel& kernel : kernels) {
    if (kernel.name == name) return &kernel;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Text to tokens

namespace {

// One word or punctuation mark, with the source line used in error messages.
struct Token {
  std::string text;
  int line = 0;
};

// Dots, '%' and '$' count as word characters, so "ld.global.u32", "%tid.x", ".version" and a
// version such as "7.8" each come out as one token.
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '%' ||
         c == '$';
}

// Skips whitespace and both comment styles, and makes each punctuation mark its own token, so "-4"
// becomes "-" and "4" and the parser handles the sign. Stops at the first unknown character or
// unterminated block comment; tokens pushed before the error are left in the vector.
bool Tokenize(const std::string& text, std::vector<Token>* tokens, std::string* error) {
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) {
        *error = "line " + std::to_string(line) + ": unterminated comment";
        return false;
      }
      // Counts the newlines inside the block comment so that later tokens keep correct line
      // numbers.
      line += static_cast<int>(std::count(text.begin() + static_cast<long>(i),
                                          text.begin() + static_cast<long>(end), '\n'));
      i = end + 2;
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < text.size() && IsWordChar(text[j])) ++j;
      tokens->push_back({text.substr(i, j - i), line});
      i = j;
    } else if (std::string(",;:{}()[]+-@!<>").find(c) != std::string::npos) {
      tokens->push_back({std::string(1, c), line});
      ++i;
    } else {
      *error = "line " + std::to_string(line) + ": unexpected character";
      return false;
    }
  }
  return true;
}

// Accepts decimal, or hex with a 0x prefix. A nonempty tail fails the end check and overflow sets
// errno. The leading-digit test also rejects the sign and whitespace that strtoull would accept.
// Example: "0x1F" gives 31. "0x" alone is too short for hex, so it parses as decimal "0" followed
// by 'x' and fails.
bool ParseInteger(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (!end || *end || errno != 0) return false;
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

// Width and signedness of a type suffix ("u32", "s64", "b16", "pred").
bool TypeOf(const std::string& type, uint8_t* width, bool* is_signed) {
  // Example: "s32" gives width 32, signed; "b16" gives 16, unsigned; "pred" gives the one-bit
  // width that other checks use to recognise predicates.
  if (type == "pred") {
    *width = 1;
    *is_signed = false;
    return true;
  }
  if (type.size() < 2 || (type[0] != 'u' && type[0] != 's' && type[0] != 'b')) return false;
  const std::string bits = type.substr(1);
  if (bits != "8" && bits != "16" && bits != "32" && bits != "64") return false;
  *width = static_cast<uint8_t>(std::atoi(bits.c_str()));
  *is_signed = type[0] == 's';
  return true;
}

// Example: "ld.global.u32" gives {"ld", "global", "u32"}. A word without dots gives one part, so
// parts[0] always exists, which ParseInstruction relies on. When no dot remains, substr with npos
// takes the rest of the word.
std::vector<std::string> SplitDots(const std::string& word) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = word.find('.', start);
    parts.push_back(word.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// ---------------------------------------------------------------------------
// Tokens to kernels

class Parser {
 public:
  // Keeps a reference to the tokens, so they must outlive the parser.
  Parser(const std::vector<Token>& tokens, Module* module) : t_(tokens), module_(module) {}

  // error is written only on failure and receives the first message recorded by Fail.
  bool Run(std::string* error) {
    bool ok = ParseModule();
    if (!ok) *error = error_;
    return ok;
  }

 private:
  // Only the first failure is kept, so later Fails while unwinding cannot overwrite the real
  // cause. At the end of input the last token's line is used.
  bool Fail(const std::string& why) {
    if (error_.empty()) {
      const int line = pos_ < t_.size() ? t_[pos_].line : (t_.empty() ? 0 : t_.back().line);
      error_ = "line " + std::to_string(line) + ": " + why;
    }
    return false;
  }
  bool AtEnd() const { return pos_ >= t_.size(); }
  // At the end this returns a static empty string, so comparisons simply fail instead of reading
  // past the tokens.
  const std::string& Peek() const {
    static const std::string kEmpty;
    return AtEnd() ? kEmpty : t_[pos_].text;
  }
  std::string Next() { return AtEnd() ? std::string() : t_[pos_++].text; }
  // Expect records an error when the token is missing, while Accept silently reports whether the
  // optional token was there.
  bool Expect(const std::string& text) {
    if (Peek() != text) return Fail("expected '" + text + "'");
    ++pos_;
    return true;
  }
  bool Accept(const std::string& text) {
    if (Peek() != text) return false;
    ++pos_;
    return true;
  }

  // Top-level loop over directives. .visible and .weak are skipped because they only qualify the
  // following .entry. An entry is accepted only after .version, .target and .address_size have all
  // appeared.
  bool ParseModule() {
    bool have_version = false, have_target = false, have_size = false;
    while (!AtEnd()) {
      const std::string word = Next();
      if (word == ".version") {
        // Example: ".version 7.8" arrives as one token "7.8" and splits into major 7 and minor 8;
        // a major of 0 fails.
        const std::string v = Next();
        const size_t dot = v.find('.');
        int64_t major = 0, minor = 0;
        if (dot == std::string::npos || !ParseInteger(v.substr(0, dot), &major) ||
            !ParseInteger(v.substr(dot + 1), &minor) || major < 1) {
          return Fail("bad .version");
        }
        have_version = true;
      } else if (word == ".target") {
        const std::string target = Next();
        int64_t sm = 0;
        // rfind at position 0 is a prefix test: "sm_80" passes with 80, while "compute_80" fails.
        if (target.rfind("sm_", 0) != 0 || !ParseInteger(target.substr(3), &sm)) {
          return Fail("bad .target");
        }
        module_->target = target;
        while (Accept(",")) Next();  // texmode and debug options
        have_target = true;
      } else if (word == ".address_size") {
        if (Next() != "64") return Fail("only .address_size 64 is supported");
        have_size = true;
      } else if (word == ".visible" || word == ".weak") {
        continue;
      } else if (word == ".globl") {
        Next();
        Accept(";");
      } else if (word == ".entry") {
        if (!have_version || !have_target || !have_size) {
          return Fail(".version, .target and .address_size must come first");
        }
        if (!ParseEntry()) return false;
      } else {
        // Steps back so that the error reports the line of the unsupported directive itself.
        --pos_;
        return Fail("unsupported directive '" + word + "'");
      }
    }
    if (!have_version || !have_target) return Fail("not a PTX module");
    return true;
  }

  // Builds the kernel in a local that kernel_ points at while its statements are parsed, then
  // moves it into the module. All per-entry tables are cleared first because register, label and
  // parameter names are scoped to one entry.
  bool ParseEntry() {
    Kernel kernel;
    kernel.name = Next();
    if (kernel.name.empty() || kernel.name[0] == '.' || !IsWordChar(kernel.name[0])) {
      return Fail("bad entry name");
    }
    if (module_->Find(kernel.name)) return Fail("entry defined twice");
    kernel_ = &kernel;
    registers_.clear();
    labels_.clear();
    branches_.clear();
    param_index_.clear();
    if (!Expect("(")) return false;
    if (!Accept(")")) {
      do {
        if (!Expect(".param")) return false;
        uint8_t width = 0;
        bool is_signed = false;
        const std::string type = Next();
        // The width < 8 test rules out .pred parameters; each parameter's size in bytes is kept,
        // and param_index_ maps its name to its position.
        if (type.empty() || type[0] != '.' || !TypeOf(type.substr(1), &width, &is_signed) ||
            width < 8) {
          return Fail("unsupported parameter type");
        }
        const std::string name = Next();
        if (name.empty() || param_index_.count(name)) return Fail("bad parameter name");
        param_index_[name] = static_cast<uint32_t>(kernel.param_bytes.size());
        kernel.param_bytes.push_back(width / 8);
      } while (Accept(","));
      if (!Expect(")")) return false;
    }
    // Performance hints between the parameters and the body.
    while (Peek() == ".maxntid" || Peek() == ".reqntid" || Peek() == ".minnctapersm" ||
           Peek() == ".maxnreg") {
      Next();
      do {
        int64_t v = 0;
        if (!ParseInteger(Next(), &v)) return Fail("bad performance directive");
      } while (Accept(","));
    }
    if (!Expect("{")) return false;
    while (!Accept("}")) {
      if (AtEnd()) return Fail("unterminated entry body");
      if (!ParseStatement()) return false;
    }
    // Resolved only after the body, because a branch may jump forward to a label defined later.
    for (const auto& branch : branches_) {
      auto it = labels_.find(branch.second);
      if (it == labels_.end()) return Fail("unknown label '" + branch.second + "'");
      kernel.code[branch.first].target = it->second;
    }
    // A kernel falls off its end into an implicit return.
    kernel.code.push_back(Instruction{});
    // Keeps one width per slot.
    kernel.slot_width.resize(kernel.slots, 64);
    module_->kernels.push_back(std::move(kernel));
    kernel_ = nullptr;
    return true;
  }

  // Every declared register, immediate use, special-register use and parameter read gets a slot of
  // its own. The resize aligns slot_width with the slot count before the new width is appended.
  uint32_t NewSlot(uint8_t width) {
    kernel_->slot_width.resize(kernel_->slots, 64);
    kernel_->slot_width.push_back(width);
    return kernel_->slots++;
  }

  // A .reg line with "<N>" declares N numbered registers: ".reg .u32 %r<3>" declares %r0, %r1 and
  // %r2. A word followed by ':' that starts with neither '%' nor '.' is a label, which marks the
  // index of the next instruction.
  bool ParseStatement() {
    const std::string first = Peek();
    if (first == ".reg") {
      Next();
      uint8_t width = 0;
      bool is_signed = false;
      const std::string type = Next();
      if (type.empty() || type[0] != '.' || !TypeOf(type.substr(1), &width, &is_signed)) {
        return Fail("unsupported register type");
      }
      do {
        const std::string name = Next();
        if (name.size() < 2 || name[0] != '%') return Fail("bad register name");
        if (Accept("<")) {
          int64_t count = 0;
          if (!ParseInteger(Next(), &count) || count < 1 || count > 4096) {
            return Fail("bad register count");
          }
          if (!Expect(">")) return false;
          for (int64_t i = 0; i < count; ++i) {
            const std::string reg = name + std::to_string(i);
            if (registers_.count(reg)) return Fail("register declared twice");
            registers_[reg] = NewSlot(width);
          }
        } else {
          if (registers_.count(name)) return Fail("register declared twice");
          registers_[name] = NewSlot(width);
        }
      } while (Accept(","));
      return Expect(";");
    }
    if (pos_ + 1 < t_.size() && t_[pos_ + 1].text == ":" && first[0] != '%' && first[0] != '.') {
      Next();
      Next();
      if (labels_.count(first)) return Fail("label defined twice");
      labels_[first] = static_cast<int32_t>(kernel_->code.size());
      return true;
    }
    return ParseInstruction();
  }

  // A source operand: register, special register or immediate, as a slot.
  bool Source(int32_t* slot) {
    std::string word = Next();
    bool negative = false;
    if (word == "-") {
      negative = true;
      word = Next();
    }
    if (!word.empty() && word[0] == '%' && !negative) {
      auto it = registers_.find(word);
      if (it != registers_.end()) {
        *slot = static_cast<int32_t>(it->second);
        return true;
      }
      static const char* const kSpecials[] = {"%tid.x",   "%tid.y",   "%tid.z",   "%ntid.x",
                                              "%ntid.y",  "%ntid.z",  "%ctaid.x", "%ctaid.y",
                                              "%ctaid.z", "%nctaid.x", "%nctaid.y", "%nctaid.z"};
      for (uint32_t i = 0; i < 12; ++i) {
        if (word == kSpecials[i]) {
          const uint32_t s = NewSlot(32);
          kernel_->specials.push_back({s, i});
          *slot = static_cast<int32_t>(s);
          return true;
        }
      }
      return Fail("unknown register '" + word + "'");
    }
    int64_t value = 0;
    if (!ParseInteger(word, &value)) return Fail("bad operand '" + word + "'");
    const uint32_t s = NewSlot(64);
    kernel_->constants.push_back({s, static_cast<uint64_t>(negative ? -value : value)});
    *slot = static_cast<int32_t>(s);
    return true;
  }

  // Only declared registers can be written, so constant, parameter and special slots are never
  // overwritten at run time.
  bool Destination(int32_t* slot) {
    const std::string word = Next();
    auto it = registers_.find(word);
    if (it == registers_.end()) return Fail("unknown destination register '" + word + "'");
    *slot = static_cast<int32_t>(it->second);
    return true;
  }

  // [reg], [reg+off], [reg+-off]; for ld.param [name] or [name+off].
  bool Address(bool param, int32_t* slot, int64_t* offset, uint32_t* param_index) {
    if (!Expect("[")) return false;
    const std::string base = Next();
    *offset = 0;
    if (param) {
      auto it = param_index_.find(base);
      if (it == param_index_.end()) return Fail("unknown parameter '" + base + "'");
      *param_index = it->second;
    } else {
      auto it = registers_.find(base);
      if (it == registers_.end()) return Fail("address register '" + base + "' unknown");
      *slot = static_cast<int32_t>(it->second);
    }
    if (Accept("+")) {
      const bool negative = Accept("-");
      int64_t value = 0;
      if (!ParseInteger(Next(), &value)) return Fail("bad address offset");
      *offset = negative ? -value : value;
    }
    return Expect("]");
  }

  // An optional guard "@p" or "@!p" must name a one-bit register. The opcode is split at its dots
  // into a base and modifiers, each base checks its modifiers and operands, and the instruction is
  // appended only when all of them parse.
  bool ParseInstruction() {
    Instruction in;
    if (Accept("@")) {
      in.pred_negated = Accept("!");
      const std::string p = Next();
      auto it = registers_.find(p);
      if (it == registers_.end() || kernel_->slot_width[it->second] != 1) {
        return Fail("bad guard predicate");
      }
      in.pred = static_cast<int32_t>(it->second);
    }
    const std::string opcode = Next();
    std::vector<std::string> parts = SplitDots(opcode);
    const std::string& base = parts[0];
    std::vector<std::string> mods(parts.begin() + 1, parts.end());
    auto type_from = [&](const std::string& text) { return TypeOf(text, &in.width, &in.is_signed); };
    auto fail_op = [&]() { return Fail("unsupported instruction '" + opcode + "'"); };

    if (base == "ret" || base == "exit") {
      if (!mods.empty()) return fail_op();
      in.op = Op::kRet;
    } else if (base == "bra") {
      if (!(mods.empty() || (mods.size() == 1 && mods[0] == "uni"))) return fail_op();
      in.op = Op::kBra;
      const std::string label = Next();
      if (label.empty() || label[0] == '%') return Fail("bad branch target");
      // Records this instruction's index and label name so that ParseEntry can patch the target.
      branches_.push_back({kernel_->code.size(), label});
    } else if (base == "ld" || base == "st") {
      // ld.param.T, ld.global[.nc].T, ld.T (generic), the same for st.
      bool param = false;
      size_t i = 0;
      if (i < mods.size() && mods[i] == "param") {
        param = true;
        ++i;
      } else if (i < mods.size() && mods[i] == "global") {
        ++i;
      }
      if (i < mods.size() && mods[i] == "nc" && base == "ld") ++i;
      // Exactly one type modifier must remain after the optional state space and .nc, and it must
      // be at least 8 bits wide.
      if (i + 1 != mods.size() || !type_from(mods[i]) || in.width < 8) return fail_op();
      in.bytes = static_cast<uint8_t>(in.width / 8);
      if (base == "ld") {
        if (!Destination(&in.dst) || !Expect(",")) return false;
        uint32_t param_index = 0;
        if (!Address(param, &in.a, &in.offset, &param_index)) return false;
        if (param) {
          // A parameter must be read whole, at offset zero and at its declared size.
          if (in.offset != 0 || kernel_->param_bytes[param_index] != in.bytes) {
            return Fail("parameter read with another size");
          }
          // A parameter is the same for every thread: a slot filled at launch.
          const uint32_t s = NewSlot(in.width);
          kernel_->params.push_back({s, param_index});
          in.op = Op::kMov;
          in.a = static_cast<int32_t>(s);
        } else {
          in.op = Op::kLoad;
        }
      } else {
        if (param) return fail_op();
        in.op = Op::kStore;
        uint32_t unused = 0;
        // A store takes the address first and the value second, the reverse of ld.
        if (!Address(false, &in.a, &in.offset, &unused) || !Expect(",") || !Source(&in.b)) {
          return false;
        }
      }
    } else if (base == "mov") {
      if (mods.size() != 1 || !type_from(mods[0])) return fail_op();
      in.op = Op::kMov;
      if (!Destination(&in.dst) || !Expect(",") || !Source(&in.a)) return false;
    } else if (base == "cvta") {
      // Generic and global addresses are the same numbers here.
      if (mods.size() != 3 || mods[0] != "to" || mods[1] != "global" || !type_from(mods[2]) ||
          in.width < 32) {
        return fail_op();
      }
      in.op = Op::kMov;
      if (!Destination(&in.dst) || !Expect(",") || !Source(&in.a)) return false;
    } else if (base == "add" || base == "sub" || base == "and" || base == "or" || base == "xor" ||
               base == "shl" || base == "shr") {
      if (mods.size() != 1 || !type_from(mods[0])) return fail_op();
      if ((base == "add" || base == "sub" || base == "shl" || base == "shr") && in.width == 1) {
        return fail_op();
      }
      in.op = base == "add"   ? Op::kAdd
              : base == "sub" ? Op::kSub
              : base == "and" ? Op::kAnd
              : base == "or"  ? Op::kOr
              : base == "xor" ? Op::kXor
              : base == "shl" ? Op::kShl
                              : Op::kShr;
      if (!Destination(&in.dst) || !Expect(",") || !Source(&in.a) || !Expect(",") ||
          !Source(&in.b)) {
        return false;
      }
    } else if (base == "not") {
      if (mods.size() != 1 || !type_from(mods[0])) return fail_op();
      in.op = Op::kNot;
      if (!Destination(&in.dst) || !Expect(",") || !Source(&in.a)) return false;
    } else if (base == "mul" || base == "mad") {
      if (mods.size() != 2 || (mods[0] != "lo" && mods[0] != "wide") || !type_from(mods[1]) ||
          in.width < 16) {
        return fail_op();
      }
      const bool wide = mods[0] == "wide";
      // mul.wide takes 16- or 32-bit operands because the 2w-bit result must fit in a 64-bit slot.
      if (wide && in.width == 64) return fail_op();
      in.op = base == "mul" ? (wide ? Op::kMulWide : Op::kMulLo) : (wide ? Op::kMadWide : Op::kMadLo);
      if (!Destination(&in.dst) || !Expect(",") || !Source(&in.a) || !Expect(",") ||
          !Source(&in.b)) {
        return false;
      }
      if (base == "mad" && (!Expect(",") || !Source(&in.c))) return false;
    } else if (base == "cvt") {
      // cvt.dst.src between integer types (no rounding or saturation).
      uint8_t src_width = 0;
      bool src_signed = false;
      if (mods.size() != 2 || !type_from(mods[0]) || in.width < 8 ||
          !TypeOf(mods[1], &src_width, &src_signed) || src_width < 8) {
        return fail_op();
      }
      in.op = Op::kCvt;
      in.src_width = src_width;
      // For cvt, width is the destination's while is_signed and src_width describe the source.
      in.is_signed = src_signed;
      if (!Destination(&in.dst) || !Expect(",") || !Source(&in.a)) return false;
    } else if (base == "setp") {
      // The unsigned spellings lo, ls, hi and hs map to the same Cmp values as lt, le, gt and ge;
      // signedness comes only from the type suffix.
      static const std::pair<const char*, Cmp> kCmps[] = {
          {"eq", Cmp::kEq}, {"ne", Cmp::kNe}, {"lt", Cmp::kLt}, {"le", Cmp::kLe},
          {"gt", Cmp::kGt}, {"ge", Cmp::kGe}, {"lo", Cmp::kLt}, {"ls", Cmp::kLe},
          {"hi", Cmp::kGt}, {"hs", Cmp::kGe}};
      bool known = false;
      if (mods.size() == 2) {
        for (const auto& cmp : kCmps) {
          if (mods[0] == cmp.first) {
            in.cmp = cmp.second;
            known = true;
          }
        }
      }
      if (!known || !type_from(mods[1]) || in.width < 8) return fail_op();
      in.op = Op::kSetp;
      if (!Destination(&in.dst) || kernel_->slot_width[in.dst] != 1 || !Expect(",") ||
          !Source(&in.a) || !Expect(",") || !Source(&in.b)) {
        return Fail("bad setp operands");
      }
    } else {
      // Steps back so that the error points at the opcode's line.
      --pos_;
      return fail_op();
    }
    kernel_->code.push_back(in);
    return Expect(";");
  }

  const std::vector<Token>& t_;
  Module* module_;
  size_t pos_ = 0;
  std::string error_;
  Kernel* kernel_ = nullptr;
  // Register name to slot for the current entry.
  std::map<std::string, uint32_t> registers_;
  // Label name to the index of the instruction that follows it.
  std::map<std::string, int32_t> labels_;
  // Pending branches: code index and label name, patched at the end of the entry.
  std::vector<std::pair<size_t, std::string>> branches_;
  std::map<std::string, uint32_t> param_index_;
};

}  // namespace

// Builds into a local Module, so *module is replaced only on success. error may be null. A module
// without any .entry is rejected.
bool Parse(const std::string& text, Module* module, std::string* error) {
  std::vector<Token> tokens;
  std::string message;
  Module parsed;
  if (!Tokenize(text, &tokens, &message) || !Parser(tokens, &parsed).Run(&message)) {
    if (error) *error = message;
    return false;
  }
  if (parsed.kernels.empty()) {
    if (error) *error = "no entry in the module";
    return false;
  }
  *module = std::move(parsed);
  return true;
}

// ---------------------------------------------------------------------------
// Execution

namespace {

// Example: width 1 gives 1, width 32 gives 0xFFFFFFFF. Width 64 is handled separately because a
// 64-bit shift is undefined.
inline uint64_t Mask(uint8_t width) {
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Moves the sign bit to bit 63 and shifts back with an arithmetic right shift. Example: 0xFF at
// width 8 shifts by 56 and gives -1.
inline int64_t SignExtend(uint64_t value, uint8_t width) {
  const int shift = 64 - width;
  return static_cast<int64_t>(value << shift) >> shift;
}

// Device memory is little-endian, as this host is.
inline uint64_t LoadLittleEndian(const uint8_t* p, uint8_t bytes) {
  // memcpy reads unaligned addresses; any size other than 1, 2 or 4 reads 8 bytes.
  switch (bytes) {
    case 1: return *p;
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// Writes only the low bytes of value.
inline void StoreLittleEndian(uint8_t* p, uint8_t bytes, uint64_t value) {
  switch (bytes) {
    case 1: *p = static_cast<uint8_t>(value); break;
    case 2: { const uint16_t v = static_cast<uint16_t>(value); std::memcpy(p, &v, 2); break; }
    case 4: { const uint32_t v = static_cast<uint32_t>(value); std::memcpy(p, &v, 4); break; }
    default: std::memcpy(p, &value, 8); break;
  }
}

// Instructions one group of threads may run before the launch counts as
// hung (the watchdog of a display GPU).
constexpr uint64_t kStepLimit = uint64_t{1} << 22;

// Threads per BlockRunner pass, and so the length of every slot.
constexpr uint32_t kWarp = 128;

// Every thread of a block, 0 .. count - 1.
struct AllLanes {
  uint32_t count;
  struct Iterator {
    uint32_t i;
    uint32_t operator*() const { return i; }
    Iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i != other.i; }
  };
  Iterator begin() const { return {0}; }
  Iterator end() const { return {count}; }
};

// Some threads of a warp, by index.
struct LaneList {
  const uint32_t* data;
  uint32_t count;
  const uint32_t* begin() const { return data; }
  const uint32_t* end() const { return data + count; }
  uint32_t size() const { return count; }
};

// regs_ is slot-major: lane l of slot s lives at s * n_ + l, so one instruction's loop over the
// lanes reads and writes contiguous memory. Example: with n_ = 128, slot 3 lane 5 is element 389.
class BlockRunner {
 public:
  BlockRunner(const Kernel& kernel, uint32_t lanes, DeviceMemory* memory)
      : k_(kernel), n_(lanes), regs_(static_cast<size_t>(kernel.slots) * lanes, 0), memory_(memory) {}

  uint64_t* Slot(uint32_t slot) { return regs_.data() + static_cast<size_t>(slot) * n_; }

  // Sets the slot for all n_ lanes, including those beyond the current count.
  void Fill(uint32_t slot, uint64_t value) { std::fill_n(Slot(slot), n_, value); }

  // Runs the first `count` threads of the warp to their end.
  LaunchStatus Run(uint32_t count) {
    // Groups of threads that share a program counter; their thread indices
    // are ranges of pool_ (kept between runs, so a warp that never diverges
    // allocates nothing).
    pool_.clear();
    // Starts with one group holding lanes 0 .. count-1 at pc 0. Groups are taken from the back of
    // groups_, and each runs until it reaches a return, a bad address or the step limit.
    groups_.clear();
    for (uint32_t i = 0; i < count; ++i) pool_.push_back(i);
    groups_.push_back({0, 0, count});
    while (!groups_.empty()) {
      Group group = groups_.back();
      groups_.pop_back();
      uint64_t steps = 0;
      for (;;) {
        // The count restarts for each group taken from the stack, so the limit applies per group.
        if (++steps > kStepLimit) return LaunchStatus::kTimeout;
        const Instruction& in = k_.code[static_cast<size_t>(group.pc)];
        if (in.op == Op::kRet) break;
        // Rebuilt on every step because a divergent branch can reallocate pool_.
        const LaneList lanes{pool_.data() + group.begin, group.end - group.begin};
        if (in.op == Op::kBra) {
          if (in.pred < 0) {
            group.pc = in.target;
            continue;
          }
          const uint64_t* p = Slot(static_cast<uint32_t>(in.pred));
          uint32_t taken = 0;
          // Counts the lanes whose predicate, after optional negation, selects the branch; if none
          // do, the group simply falls through.
          for (uint32_t l : lanes) taken += ((p[l] != 0) != in.pred_negated) ? 1 : 0;
          if (taken == lanes.size()) {
            group.pc = in.target;
            continue;
          }
          if (taken > 0) {
            // Divergence: each side becomes a group of its own.
            const uint32_t first = static_cast<uint32_t>(pool_.size());
            // Both sides are copied to the end of pool_ in ascending order. The taken side is
            // pushed as a new group at the target, while the current group continues at pc + 1
            // with the others. The two sides are never merged again, and each runs to its own
            // return.
            for (uint32_t i = group.begin; i < group.end; ++i) {
              if ((p[pool_[i]] != 0) != in.pred_negated) pool_.push_back(pool_[i]);
            }
            groups_.push_back({in.target, first, static_cast<uint32_t>(pool_.size())});
            const uint32_t rest = static_cast<uint32_t>(pool_.size());
            for (uint32_t i = group.begin; i < group.end; ++i) {
              if ((p[pool_[i]] != 0) == in.pred_negated) pool_.push_back(pool_[i]);
            }
            group.begin = rest;
            group.end = static_cast<uint32_t>(pool_.size());
          }
          ++group.pc;
          continue;
        }
        bool ok = true;
        if (in.pred >= 0) {
          const uint64_t* p = Slot(static_cast<uint32_t>(in.pred));
          // A guarded instruction runs only on lanes whose predicate holds; guarded_ is reused to
          // avoid allocating on each step.
          guarded_.clear();
          for (uint32_t l : lanes) {
            if ((p[l] != 0) != in.pred_negated) guarded_.push_back(l);
          }
          ok = Execute(in, LaneList{guarded_.data(), static_cast<uint32_t>(guarded_.size())});
        } else if (lanes.size() == count) {
          // The group is the whole warp (lanes are kept in ascending order).
          ok = Execute(in, AllLanes{count});
        } else {
          ok = Execute(in, lanes);
        }
        // Any bad address ends the whole run with no further groups executed.
        if (!ok) return LaunchStatus::kIllegalAddress;
        ++group.pc;
      }
    }
    return LaunchStatus::kOk;
  }

 private:
  // One instruction over the given threads; false on a bad address. `Lanes`
  // walks them: every thread of the block (a plain loop the compiler can
  // vectorise) or a list of thread indices.
  template <typename Lanes>
  bool Execute(const Instruction& in, const Lanes& lanes) {
    // An operand slot the instruction does not use gives a null pointer here; each case reads only
    // the operands its op has. Results are masked to the instruction width, so slots hold
    // zero-extended values.
    uint64_t* d = in.dst >= 0 ? Slot(static_cast<uint32_t>(in.dst)) : nullptr;
    const uint64_t* a = in.a >= 0 ? Slot(static_cast<uint32_t>(in.a)) : nullptr;
    const uint64_t* b = in.b >= 0 ? Slot(static_cast<uint32_t>(in.b)) : nullptr;
    const uint64_t* c = in.c >= 0 ? Slot(static_cast<uint32_t>(in.c)) : nullptr;
    const uint64_t m = Mask(in.width);
    const uint8_t w = in.width;
    switch (in.op) {
      case Op::kMov:
        for (uint32_t l : lanes) d[l] = a[l] & m;
        break;
      case Op::kAdd:
        for (uint32_t l : lanes) d[l] = (a[l] + b[l]) & m;
        break;
      case Op::kSub:
        for (uint32_t l : lanes) d[l] = (a[l] - b[l]) & m;
        break;
      case Op::kMulLo:
        for (uint32_t l : lanes) d[l] = (a[l] * b[l]) & m;
        break;
      case Op::kMadLo:
        for (uint32_t l : lanes) d[l] = (a[l] * b[l] + c[l]) & m;
        break;
      case Op::kMulWide:
      case Op::kMadWide: {
        // Operands are extended from w bits and the product is kept to 2w bits. Example:
        // mul.wide.s16 of 0xFFFF (-1) and 2 gives 0xFFFFFFFE; mad.wide adds c before masking.
        const uint64_t wide_mask = Mask(static_cast<uint8_t>(w * 2));
        for (uint32_t l : lanes) {
          const uint64_t x = in.is_signed ? static_cast<uint64_t>(SignExtend(a[l], w)) : (a[l] & m);
          const uint64_t y = in.is_signed ? static_cast<uint64_t>(SignExtend(b[l], w)) : (b[l] & m);
          d[l] = (x * y + (in.op == Op::kMadWide ? c[l] : 0)) & wide_mask;
        }
        break;
      }
      case Op::kShl:
        for (uint32_t l : lanes) {
          // Only the low 32 bits of b count, and a shift of w or more gives 0 rather than an
          // undefined C++ shift. Example: shl.b32 by 40 gives 0.
          const uint64_t s = b[l] & 0xFFFFFFFFu;
          d[l] = s >= w ? 0 : (a[l] << s) & m;
        }
        break;
      case Op::kShr:
        for (uint32_t l : lanes) {
          const uint64_t s = b[l] & 0xFFFFFFFFu;
          if (in.is_signed) {
            const int64_t x = SignExtend(a[l], w);
            // Shifting a signed value by w or more fills with its sign. Example: shr.s32 of
            // 0x80000000 by 40 gives 0xFFFFFFFF.
            d[l] = static_cast<uint64_t>(s >= w ? (x < 0 ? -1 : 0) : (x >> s)) & m;
          } else {
            d[l] = s >= w ? 0 : ((a[l] & m) >> s);
          }
        }
        break;
      case Op::kAnd:
        for (uint32_t l : lanes) d[l] = a[l] & b[l] & m;
        break;
      case Op::kOr:
        for (uint32_t l : lanes) d[l] = (a[l] | b[l]) & m;
        break;
      case Op::kXor:
        for (uint32_t l : lanes) d[l] = (a[l] ^ b[l]) & m;
        break;
      case Op::kNot:
        for (uint32_t l : lanes) d[l] = ~a[l] & m;
        break;
      case Op::kCvt: {
        // Extends from the source width, then masks to the destination width. Example: cvt.s64.s8
        // of 0x80 gives 0xFFFFFFFFFFFFFF80, while cvt.u64.u8 gives 0x80.
        const uint64_t sm = Mask(in.src_width);
        for (uint32_t l : lanes) {
          const uint64_t v =
              in.is_signed ? static_cast<uint64_t>(SignExtend(a[l], in.src_width)) : (a[l] & sm);
          d[l] = v & m;
        }
        break;
      }
      case Op::kSetp:
        for (uint32_t l : lanes) {
          bool r = false;
          if (in.is_signed) {
            const int64_t x = SignExtend(a[l], w), y = SignExtend(b[l], w);
            r = Compare(in.cmp, x, y);
          } else {
            r = Compare(in.cmp, a[l] & m, b[l] & m);
          }
          // A predicate slot holds exactly 0 or 1.
          d[l] = r ? 1 : 0;
        }
        break;
      case Op::kLoad: {
        // The mask is the destination register's width, not the access width. Example: ld.s8 of
        // 0xF0 into a 32-bit register gives 0xFFFFFFF0.
        const uint64_t dm = Mask(k_.slot_width[static_cast<size_t>(in.dst)]);
        for (uint32_t l : lanes) {
          const uint8_t* p = memory_->Find(a[l] + static_cast<uint64_t>(in.offset), in.bytes);
          // Returns at the first bad address; earlier lanes have already been written.
          if (!p) return false;
          d[l] = (in.is_signed ? static_cast<uint64_t>(SignExtend(LoadLittleEndian(p, in.bytes), w))
                               : LoadLittleEndian(p, in.bytes)) &
                 dm;
        }
        break;
      }
      case Op::kStore:
        for (uint32_t l : lanes) {
          uint8_t* p = memory_->Find(a[l] + static_cast<uint64_t>(in.offset), in.bytes);
          if (!p) return false;
          StoreLittleEndian(p, in.bytes, b[l]);
        }
        break;
      case Op::kBra:
      case Op::kRet:
        break;
    }
    return true;
  }

  template <typename T>
  static bool Compare(Cmp cmp, T x, T y) {
    switch (cmp) {
      case Cmp::kEq: return x == y;
      case Cmp::kNe: return x != y;
      case Cmp::kLt: return x < y;
      case Cmp::kLe: return x <= y;
      case Cmp::kGt: return x > y;
      case Cmp::kGe: return x >= y;
    }
    return false;
  }

  struct Group {
    int32_t pc;
    uint32_t begin, end;  // its threads: pool_[begin, end)
  };

  // Referenced, not owned: the kernel must outlive the runner.
  const Kernel& k_;
  uint32_t n_;
  std::vector<uint64_t> regs_;
  DeviceMemory* memory_;
  // Lane indices for all groups, appended at each divergence and cleared at the start of each Run.
  std::vector<uint32_t> pool_;
  std::vector<Group> groups_;
  std::vector<uint32_t> guarded_;
};

}  // namespace

// A launch with zero threads or zero blocks does nothing and returns kOk. Otherwise the result is
// kOk or the first failure recorded by any worker.
LaunchStatus Launch(const Kernel& kernel, Dim3 grid, Dim3 block,
                    const std::vector<uint64_t>& params, DeviceMemory* memory) {
  const uint32_t lanes = block.x * block.y * block.z;
  if (lanes == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) return LaunchStatus::kOk;
  // %tid.x, .y, .z of every thread of a block, by its index in the block.
  std::vector<uint64_t> thread_ids[3];
  for (std::vector<uint64_t>& ids : thread_ids) ids.resize(lanes);
  for (uint32_t t = 0; t < lanes; ++t) {
    // Example: for block (4, 2, 1), thread 5 has x = 1, y = 1, z = 0.
    thread_ids[0][t] = t % block.x;
    thread_ids[1][t] = (t / block.x) % block.y;
    thread_ids[2][t] = t / (block.x * block.y);
  }
  const uint32_t block_dims[3] = {block.x, block.y, block.z};
  const uint32_t grid_dims[3] = {grid.x, grid.y, grid.z};
  const uint64_t blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;

  // Blocks are independent, as on the hardware's multiprocessors: workers
  // take them in turn from a shared counter until none is left or one fails.
  std::atomic<uint64_t> next_block{0};
  // Shared by all workers: the first failing status wins the compare-exchange, and the other
  // workers stop before taking another block.
  std::atomic<int> failure{static_cast<int>(LaunchStatus::kOk)};
  auto work = [&](DeviceMemory* view) {
    // The threads of a block run kWarp at a time (four of the hardware's
    // warps): long enough loops to pay for an instruction's dispatch, few
    // enough registers to stay in the caches; the fastest width measured here.
    BlockRunner runner(kernel, kWarp, view);
    // What no thread ever writes: constants, parameters, the launch's shape.
    for (const auto& constant : kernel.constants) runner.Fill(constant.first, constant.second);
    // A parameter index past the end of params reads as 0.
    for (const auto& param : kernel.params) {
      runner.Fill(param.first, param.second < params.size() ? params[param.second] : 0);
    }
    for (const auto& special : kernel.specials) {
      const uint32_t which = special.second;
      // ntid (3-5) and nctaid (9-11) are the same for every block, so they are filled once per
      // worker.
      if (which >= 3 && which < 6) runner.Fill(special.first, block_dims[which - 3]);
      if (which >= 9) runner.Fill(special.first, grid_dims[which - 9]);
    }
    for (;;) {
      if (failure.load(std::memory_order_relaxed) != static_cast<int>(LaunchStatus::kOk)) return;
      const uint64_t index = next_block.fetch_add(1, std::memory_order_relaxed);
      if (index >= blocks) return;
      // Example: in grid (3, 2, 2), block 7 has x = 1, y = 0, z = 1.
      const uint32_t ids[3] = {static_cast<uint32_t>(index % grid.x),
                               static_cast<uint32_t>((index / grid.x) % grid.y),
                               static_cast<uint32_t>(index / (static_cast<uint64_t>(grid.x) * grid.y))};
      for (const auto& special : kernel.specials) {
        if (special.second >= 6 && special.second < 9) {
          runner.Fill(special.first, ids[special.second - 6]);
        }
      }
      // Example: 300 threads run as 128, 128 and 44. Only the first count lanes of each tid slot
      // are refreshed, and Run touches only those lanes.
      for (uint32_t first = 0; first < lanes; first += kWarp) {
        const uint32_t count = std::min(kWarp, lanes - first);
        for (const auto& special : kernel.specials) {
          if (special.second >= 3) continue;
          std::copy_n(thread_ids[special.second].data() + first, count, runner.Slot(special.first));
        }
        const LaunchStatus status = runner.Run(count);
        if (status != LaunchStatus::kOk) {
          int expected = static_cast<int>(LaunchStatus::kOk);
          failure.compare_exchange_strong(expected, static_cast<int>(status));
          return;
        }
      }
    }
  };

  // One worker per core (at most four), the calling thread among them; a
  // small grid stays on the calling thread.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Example: 200 blocks give 200 / 32 = 6, capped at 4; fewer than 64 blocks use only the calling
  // thread.
  const unsigned workers = static_cast<unsigned>(
      std::min<uint64_t>({cores, 4, blocks >= 64 ? blocks / 32 : 1}));
  // Each worker gets its own copy of the memory object.
  std::vector<DeviceMemory> views(workers, *memory);  // each with its own lookup cache
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(work, &views[i]);
  // The calling thread is worker 0, and the helpers are joined before the result is read.
  work(&views[0]);
  for (std::thread& helper : helpers) helper.join();
  return static_cast<LaunchStatus>(failure.load());
}

}  // namespace ptx
