// SPDX-License-Identifier: MIT
// The check a module file passes before the loader sees it: the program's own module
// passes, and each way of damaging its headers or cutting it short is named.
#include "platform/PrivateModule.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sync/HttpTimePageModule.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;
// This process's kind of ELF structures.
using Header = ElfW(Ehdr);
using Segment = ElfW(Phdr);
using Offset = ElfW(Off);
using Size = ElfW(Xword);

// An unopenable file gives an empty vector rather than an error, so the test must check the size
// before it trusts these bytes.
Bytes BuildTreeModule() {
  std::ifstream file(ProgramModuleFolders(HORVANE_EXE).back() / kHttpModuleFile, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Copied out with memcpy because a byte buffer promises no alignment for the structure. The caller
// must supply at least sizeof(Header) bytes; nothing here checks that.
Header HeaderOf(const Bytes& bytes) {
  Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header;
}

void PutHeader(Bytes& bytes, const Header& header) {
  std::memcpy(bytes.data(), &header, sizeof header);
}

// The first program header of the given type; its index, or -1.
int SegmentOf(const Bytes& bytes, ElfW(Word) type) {
  // The walk trusts e_phoff, e_phnum and the native entry size, so it belongs on an image whose
  // header table is still intact, before any damage to those fields.
  const Header header = HeaderOf(bytes);
  for (int i = 0; i < header.e_phnum; ++i) {
    Segment segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == type) return i;
  }
  return -1;
}

// Where the segment that reaches furthest into the file ends; section headers and
// other bytes no segment maps may follow.
std::uint64_t SegmentsEnd(const Bytes& bytes) {
  // Takes the largest p_offset + p_filesz over all program headers, whatever their type, because
  // the furthest segment need not be the last one listed.
  const Header header = HeaderOf(bytes);
  std::uint64_t end = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Segment segment;
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    end = std::max<std::uint64_t>(end, segment.p_offset + segment.p_filesz);
  }
  return end;
}

// Reads one program header, lets the callback edit the copy and writes it back in place. The index
// must come from a successful SegmentOf: -1 would wrap to a huge offset.
void ChangeSegment(Bytes& bytes, int index, const std::function<void(Segment&)>& change) {
  const std::size_t at = HeaderOf(bytes).e_phoff + std::size_t(index) * sizeof(Segment);
  Segment segment;
  std::memcpy(&segment, bytes.data() + at, sizeof segment);
  change(segment);
  std::memcpy(bytes.data() + at, &segment, sizeof segment);
}

void ChangeHeader(Bytes& bytes, const std::function<void(Header&)>& change) {
  Header header = HeaderOf(bytes);
  change(header);
  PutHeader(bytes, header);
}

// Hands over at most kModuleHeadBytes from the start, along with the claimed file size. The two
// are separate, so a shorter size can be tried on the full buffer, as the call with SegmentsEnd
// does.
std::string Fault(const Bytes& bytes, std::uint64_t fileSize) {
  const std::size_t head = std::min<std::uint64_t>(fileSize, kModuleHeadBytes);
  return ModuleImageFault(std::span(bytes.data(), std::min(head, bytes.size())), fileSize);
}

TEST(ModuleImageFault, PassesTheProgramsModuleAndNamesEachDamage) {
  const Bytes module = BuildTreeModule();
  // A module larger than the head makes the check work from a real prefix, and it also stops the
  // test when the module could not be read.
  ASSERT_GT(module.size(), kModuleHeadBytes);
  EXPECT_EQ(Fault(module, module.size()), "");
  // What follows the segments, the section headers, the loader never reads.
  EXPECT_EQ(Fault(module, SegmentsEnd(module)), "");
  // The lambdas below capture this index, so a module without a loadable segment has to end the
  // test here.
  const int load = SegmentOf(module, PT_LOAD);
  ASSERT_GE(load, 0);

  struct Case {
    const char* name;
    // Null for the rows that only shorten the file.
    std::function<void(Bytes&)> damage;
    std::uint64_t cutTo;  // the file's size afterwards; 0: unchanged
    const char* fault;    // part of the verdict
  } const cases[] = {
      {"written in part: the first 3000 bytes", nullptr, 3000, "segment ends past the end"},
      {"written in part: all but the last byte of its segments", nullptr, SegmentsEnd(module) - 1,
       "segment ends past the end"},
      {"shorter than a header", nullptr, 40, "too short"},
      {"empty", nullptr, 0, "too short"},
      {"no ELF magic", [](Bytes& b) { b[0] = 'M'; }, 0, "not a shared object"},
      {"32-bit", [](Bytes& b) { b[EI_CLASS] = ELFCLASS32; }, 0, "word size"},
      {"other byte order", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; }, 0, "byte order"},
      {"an object file, not a shared object",
       [](Bytes& b) { ChangeHeader(b, [](Header& h) { h.e_type = ET_REL; }); }, 0,
       "not a shared object"},
      {"another machine",
       [](Bytes& b) {
         // The replacement must differ from the machine the module was built for, so an s390 build
         // gets EM_386 and any other gets EM_S390.
         ChangeHeader(b,
                      [](Header& h) { h.e_machine = h.e_machine == EM_S390 ? EM_386 : EM_S390; });
       },
       0, "another machine"},
      {"program header size wrong",
       [](Bytes& b) { ChangeHeader(b, [](Header& h) { h.e_phentsize = 12; }); }, 0,
       "do not add up"},
      {"no program headers", [](Bytes& b) { ChangeHeader(b, [](Header& h) { h.e_phnum = 0; }); }, 0,
       "do not add up"},
      {"program headers past the end",
       [](Bytes& b) { ChangeHeader(b, [](Header& h) { h.e_phoff = ~Offset(0) - 8; }); }, 0,
       "program headers end past"},
      {"program headers far from the start",
       [](Bytes& b) { ChangeHeader(b, [](Header& h) { h.e_phoff = kModuleHeadBytes; }); }, 0,
       "not near its start"},
      {"a segment whose end overflows",
       [load](Bytes& b) {
         // In 64 bits, 4096 + (2^64 - 101) wraps round to 3995, a small end that a plain
         // comparison of the sum with the file size could accept.
         ChangeSegment(b, load, [](Segment& p) {
           p.p_offset = 4096;
           p.p_filesz = ~Size(0) - 100;
         });
       },
       0, "segment ends past the end"},
      {"a segment holding more than it maps",
       [load](Bytes& b) { ChangeSegment(b, load, [](Segment& p) { p.p_memsz = p.p_filesz - 1; }); },
       0, "more than it maps"},
      {"nothing to load",
       [](Bytes& b) {
         // Each pass retypes the first remaining PT_LOAD, so the search finds the next one until
         // it returns -1 and the loop ends.
         for (int i; (i = SegmentOf(b, PT_LOAD)) >= 0;)
           ChangeSegment(b, i, [](Segment& p) { p.p_type = PT_NULL; });
       },
       0, "nothing to load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that damages do not add up.
    Bytes bytes = module;
    if (c.damage) c.damage(bytes);
    // Zero means two things: with a damage function the size stays as it is, without one the file
    // is cut to nothing. The row "empty" therefore gives size 0, and "no ELF magic" keeps the
    // module's full size.
    const std::uint64_t size = c.cutTo != 0 || c.damage == nullptr ? c.cutTo : bytes.size();
    bytes.resize(size);
    const std::string fault = Fault(bytes, size);
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
  }
}

}  // namespace
