// A PTX interpreter for the stand-in CUDA driver: parses the text of a
// module once into kernels of pre-decoded instructions, then runs a kernel
// over a grid of blocks on the CPU.
//
// The subset is what small integer kernels use: .version/.target/
// .address_size, .visible .entry with scalar .param lists, .reg declarations,
// labels; ld.param, ld/st (.global or generic) of 8 to 64 bits, mov (also
// from %tid/%ntid/%ctaid/%nctaid), cvta.to.global, add, sub, mul.lo/.wide,
// mad.lo/.wide, shl, shr, and, or, xor, not, cvt between integer types,
// setp with the integer comparisons, bra (predicated or not), ret and exit.
// Anything else fails the parse with a message; nothing in a text can crash
// the parser.
//
// Execution follows the hardware's model closely enough for such kernels:
// blocks run in parallel on up to four threads (the calling one among them),
// the threads of a block 128 at a time, in lock step as groups sharing a
// program counter; a predicated branch that splits a group runs each side on
// its own. Registers live in one array per register (the threads running
// together side by side), immediates and special registers in constant
// slots, so an instruction is one loop over the active threads.
//
// Threads: a parsed Module is immutable; Launch may run on any thread and
// returns when every block has run. Blocks of one launch writing the same
// bytes race, as they do on a GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ptx {

// The device memory a launch may touch: address ranges backed by host bytes.
class DeviceMemory {
 public:
  struct Region {
    uint64_t base = 0;
    uint64_t size = 0;
    uint8_t* host = nullptr;
  };
  // Sorted by base, not overlapping.
  explicit DeviceMemory(std::vector<Region> regions) : regions_(std::move(regions)) {}

  // Host address of [address, address + bytes), null when the range does not
  // lie inside one region.
  uint8_t* Find(uint64_t address, uint64_t bytes) {
    if (last_ < regions_.size()) {
      const Region& r = regions_[last_];
      if (address >= r.base && address - r.base <= r.size && bytes <= r.size - (address - r.base)) {
        return r.host + (address - r.base);
      }
    }
    return FindSlow(address, bytes);
  }

 private:
  uint8_t* FindSlow(uint64_t address, uint64_t bytes);
  std::vector<Region> regions_;
  size_t last_ = static_cast<size_t>(-1);
};

enum class Op : uint8_t {
  kMov, kAdd, kSub, kMulLo, kMulWide, kMadLo, kMadWide, kShl, kShr, kAnd, kOr, kXor, kNot,
  kCvt, kSetp, kLoad, kStore, kBra, kRet,
};
enum class Cmp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

struct Instruction {
  Op op = Op::kRet;
  uint8_t width = 64;      // bits of the operation's type
  bool is_signed = false;  // comparisons, wide multiplies, right shifts, cvt's source
  uint8_t src_width = 64;  // cvt: the source type's bits
  uint8_t bytes = 0;       // loads and stores
  Cmp cmp = Cmp::kEq;
  int32_t dst = -1, a = -1, b = -1, c = -1;  // register slots
  int32_t pred = -1;       // guard predicate slot, -1 none
  bool pred_negated = false;
  int32_t target = -1;     // branch target (instruction index)
  int64_t offset = 0;      // address offset of loads and stores
};

struct Kernel {
  std::string name;
  std::vector<uint32_t> param_bytes;  // size of each parameter, in order
  std::vector<Instruction> code;
  uint32_t slots = 0;                 // registers, constants and specials
  std::vector<uint8_t> slot_width;    // declared width of each slot
  std::vector<std::pair<uint32_t, uint64_t>> constants;  // slot, value
  std::vector<std::pair<uint32_t, uint32_t>> params;     // slot, parameter index
  // Special registers: slot and what it holds (0..2 tid.xyz, 3..5 ntid,
  // 6..8 ctaid, 9..11 nctaid).
  std::vector<std::pair<uint32_t, uint32_t>> specials;
};

struct Module {
  std::string target;  // e.g. "sm_30"
  std::vector<Kernel> kernels;
  const Kernel* Find(const std::string& name) const;
};

// False with a message (line and reason) when the text is not a module this
// interpreter can run.
bool Parse(const std::string& text, Module* module, std::string* error);

enum class LaunchStatus { kOk, kIllegalAddress, kTimeout };

struct Dim3 {
  uint32_t x = 1, y = 1, z = 1;
};

// Runs `kernel` over grid x block threads. `params` holds each parameter's
// bytes (param_bytes of the kernel) as the launch gave them.
LaunchStatus Launch(const Kernel& kernel, Dim3 grid, Dim3 block,
                    const std::vector<uint64_t>& params, DeviceMemory* memory);

}  // namespace ptx
