// imagepack: turns the engine's position-independent shared object into the
// image package that the window carries, and writes the constants the loader
// needs as a header.
//
//   imagepack --input libimage.so --entries entries.txt --namespace ns
//             --header out.h --source out.cpp
//             [--allow libc.so.6,libm.so.6,...] [--pointer cpuLoad=symbol]
//
// The package: one section resource per loadable segment ("I" + RVA in
// hexadecimal), then the gate section (one call stub per entry point, in the
// order of the entries file) and the entry jumps (one `E9 rel32` per entry point,
// reached from the stub's call); "IT", the import table as CR LF lines
// "slot module symbol" ending in one NUL; "RT1", the 8-byte fields that hold
// image-relative addresses; "RT2", the 32-bit operands of the entry jumps.
//
// The packer refuses, with a message naming the cause, anything the image loader
// cannot carry: initialisers and finalisers, thread-local data, relocation kinds
// other than RELATIVE, GLOB_DAT, JUMP_SLOT and 64, imports from libraries outside
// the allowed list, run-time registration calls, and pages that would have to be
// writable and executable at once.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t Page = 0x1000;
constexpr uint32_t JumpEntrySize = 16;

std::vector<std::string> errors;

void fail(const std::string& message) { errors.push_back(message); }

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "imagepack: error: %s\n", message.c_str());
    std::exit(1);
}

uint64_t pageFloor(uint64_t v) { return v & ~(Page - 1); }
uint64_t pageCeil(uint64_t v) { return (v + Page - 1) & ~(Page - 1); }

std::string hex(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(v));
    return text;
}

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || out == nullptr) return name;
    std::string result = out;
    std::free(out);
    return result;
}

// "ns::Name(int, void (*)(int, int))" -> ("ns::Name", 2). Count is -1 when the
// name carries no parameter list (a C symbol).
std::pair<std::string, int> splitSignature(const std::string& demangled) {
    size_t open = demangled.find('(');
    if (open == std::string::npos) return {demangled, -1};
    std::string name = demangled.substr(0, open);
    int depth = 0;
    int commas = 0;
    bool any = false;
    std::string inside;
    for (size_t i = open + 1; i < demangled.size(); ++i) {
        char c = demangled[i];
        if (c == '(' || c == '<' || c == '[') ++depth;
        if (c == ')' || c == '>' || c == ']') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) ++commas;
        inside += c;
        if (c != ' ') any = true;
    }
    if (!any || inside == "void") return {name, 0};
    return {name, commas + 1};
}

std::string shortName(const std::string& qualified) {
    size_t at = qualified.rfind("::");
    return at == std::string::npos ? qualified : qualified.substr(at + 2);
}

std::string relocationName(uint32_t type) {
    switch (type) {
    case R_X86_64_PC32: return "PC32";
    case R_X86_64_GOT32: return "GOT32";
    case R_X86_64_PLT32: return "PLT32";
    case R_X86_64_COPY: return "COPY";
    case R_X86_64_32: return "32";
    case R_X86_64_32S: return "32S";
    case R_X86_64_DTPMOD64: return "DTPMOD64 (thread-local data)";
    case R_X86_64_DTPOFF64: return "DTPOFF64 (thread-local data)";
    case R_X86_64_TPOFF64: return "TPOFF64 (thread-local data)";
    case R_X86_64_IRELATIVE: return "IRELATIVE (indirect function)";
    default: return "type " + std::to_string(type);
    }
}

struct Entry {
    std::string name;
    int pushes;
    uint32_t rva = 0;
    uint32_t stub = 0;
    uint32_t jump = 0;
};

struct Section {
    std::string name;
    uint32_t rva;
    uint32_t size;
    uint32_t access;
};

struct Import {
    uint32_t slot;
    std::string module;  // "me" or a soname
    std::string symbol;  // RVA in hexadecimal for "me"
};

class Elf {
  public:
    explicit Elf(const std::string& path) : path_(path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) fatal("cannot read " + path);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() < sizeof(Elf64_Ehdr)) fatal(path + " is not an ELF file");
        std::memcpy(&header_, bytes_.data(), sizeof header_);
        if (std::memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0 || header_.e_ident[EI_CLASS] != ELFCLASS64 ||
            header_.e_ident[EI_DATA] != ELFDATA2LSB || header_.e_machine != EM_X86_64)
            fatal(path + " is not a 64-bit x86-64 ELF object");
        if (header_.e_type != ET_DYN) fatal(path + " is not a shared object");
        for (unsigned i = 0; i < header_.e_phnum; ++i)
            programs_.push_back(at<Elf64_Phdr>(header_.e_phoff + static_cast<uint64_t>(i) * header_.e_phentsize));
        for (unsigned i = 0; i < header_.e_shnum; ++i)
            sections_.push_back(at<Elf64_Shdr>(header_.e_shoff + static_cast<uint64_t>(i) * header_.e_shentsize));
        if (header_.e_shstrndx < sections_.size()) sectionNames_ = sections_[header_.e_shstrndx];
    }

    template <typename T>
    T at(uint64_t offset) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) fatal(path_ + ": truncated ELF file");
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    std::string string(uint64_t tableOffset, uint64_t tableSize, uint64_t index) const {
        if (index >= tableSize) fatal(path_ + ": string index out of range");
        const char* start = reinterpret_cast<const char*>(bytes_.data() + tableOffset + index);
        size_t length = strnlen(start, tableSize - index);
        return std::string(start, length);
    }

    std::string sectionName(const Elf64_Shdr& s) const {
        return string(sectionNames_.sh_offset, sectionNames_.sh_size, s.sh_name);
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<Elf64_Phdr>& programs() const { return programs_; }
    const std::vector<Elf64_Shdr>& sections() const { return sections_; }

  private:
    std::string path_;
    std::vector<uint8_t> bytes_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> programs_;
    std::vector<Elf64_Shdr> sections_;
    Elf64_Shdr sectionNames_{};
};

struct Options {
    std::string input, entries, ns, header, source;
    std::vector<std::string> allowed{"libc.so.6", "libm.so.6", "libasound.so.2"};
    std::vector<std::pair<std::string, std::string>> pointers;
};

std::vector<std::string> splitList(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fatal("missing value after " + a);
            return argv[++i];
        };
        if (a == "--input")
            o.input = value();
        else if (a == "--entries")
            o.entries = value();
        else if (a == "--namespace")
            o.ns = value();
        else if (a == "--header")
            o.header = value();
        else if (a == "--source")
            o.source = value();
        else if (a == "--allow")
            o.allowed = splitList(value(), ',');
        else if (a == "--pointer") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos) fatal("--pointer wants NAME=SYMBOL");
            o.pointers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else
            fatal("unknown option " + a);
    }
    if (o.input.empty() || o.entries.empty() || o.ns.empty() || o.header.empty() || o.source.empty())
        fatal(
            "usage: imagepack --input SO --entries FILE --namespace NS --header H --source CPP "
            "[--allow LIBS] [--pointer NAME=SYMBOL]");
    return o;
}

std::vector<Entry> readEntries(const std::string& path) {
    std::ifstream in(path);
    if (!in) fatal("cannot read " + path);
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::stringstream fields(line);
        Entry e;
        if (!(fields >> e.name)) continue;
        if (!(fields >> e.pushes) || e.pushes < 0 || e.pushes > 6)
            fatal(path + ": entry " + e.name + " needs a push count from 0 to 6");
        entries.push_back(e);
    }
    if (entries.empty()) fatal(path + " names no entry points");
    return entries;
}

// Which allowed library provides an unversioned symbol, asked of the system's own
// loader at pack time.
std::string findProvider(const std::string& symbol, const std::vector<std::string>& needed) {
    for (const std::string& lib : needed) {
        void* handle = dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (handle == nullptr) continue;
        void* address = dlsym(handle, symbol.c_str());
        Dl_info info{};
        std::string provider;
        if (address != nullptr && dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
            std::string file = info.dli_fname;
            size_t slash = file.rfind('/');
            provider = slash == std::string::npos ? file : file.substr(slash + 1);
        }
        dlclose(handle);
        if (!provider.empty()) return provider;
    }
    return "";
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fatal("cannot write " + path);
    out << text;
    if (!out) fatal("cannot write " + path);
}

std::string accessText(uint32_t access) {
    std::string parts;
    auto add = [&](const char* name) {
        if (!parts.empty()) parts += " | ";
        parts += name;
    };
    if (access & 1) add("imageload::AccessRead");
    if (access & 2) add("imageload::AccessWrite");
    if (access & 4) add("imageload::AccessExecute");
    return parts.empty() ? "0" : parts;
}

// The loadable segments in address order, and what the program headers say
// besides: the dynamic segment and the span to protect after binding.
struct Segments {
    std::vector<Elf64_Phdr> loads;
    const Elf64_Phdr* dynamic = nullptr;
    uint64_t relroStart = 0, relroEnd = 0;
    uint64_t end = 0;  // the end of the highest segment in memory
};

Segments readSegments(const Elf& elf) {
    const std::vector<uint8_t>& file = elf.bytes();
    Segments s;
    for (const Elf64_Phdr& p : elf.programs()) {
        if (p.p_type == PT_LOAD && p.p_memsz > 0) s.loads.push_back(p);
        if (p.p_type == PT_DYNAMIC) s.dynamic = &p;
        if (p.p_type == PT_TLS) fail("the object has thread-local data (a TLS segment); the image cannot carry it");
        if (p.p_type == PT_INTERP) fail("the object names a program interpreter; build it as a shared object");
        if (p.p_type == PT_GNU_RELRO) {
            s.relroStart = p.p_vaddr;
            s.relroEnd = p.p_vaddr + p.p_memsz;
        }
    }
    if (s.loads.empty()) fatal("the object has no loadable segment");
    if (s.dynamic == nullptr) fatal("the object has no dynamic section");
    std::sort(s.loads.begin(), s.loads.end(), [](auto& a, auto& b) { return a.p_vaddr < b.p_vaddr; });

    for (const Elf64_Phdr& p : s.loads) {
        if (p.p_filesz > p.p_memsz || p.p_offset + p.p_filesz > file.size()) fatal("a segment lies outside the file");
        s.end = std::max(s.end, p.p_vaddr + p.p_memsz);
        if ((p.p_flags & PF_W) && (p.p_flags & PF_X))
            fail("segment at RVA " + hex(p.p_vaddr) + " is writable and executable");
    }
    // Page by page, no page may be both writable and executable.
    std::map<uint64_t, uint32_t> pageFlags;
    for (const Elf64_Phdr& p : s.loads)
        for (uint64_t page = pageFloor(p.p_vaddr); page < p.p_vaddr + p.p_memsz; page += Page)
            pageFlags[page] |= p.p_flags;
    for (auto& [page, flags] : pageFlags)
        if ((flags & PF_W) && (flags & PF_X))
            fail("page at RVA " + hex(page) + " would be writable and executable (segments share it)");
    return s;
}

// The dynamic symbol table with its strings and symbol versions.
struct Symbols {
    explicit Symbols(const Elf& object) : elf(object) {}

    const Elf& elf;
    const Elf64_Shdr* dynsym = nullptr;
    const Elf64_Shdr* versym = nullptr;
    const Elf64_Shdr* dynstr = nullptr;
    size_t count = 0;
    std::map<uint16_t, std::string> versionFile;  // version index -> library file

    Elf64_Sym symbol(size_t index) const {
        if (index >= count) fatal("relocation names a symbol outside the dynamic symbol table");
        return elf.at<Elf64_Sym>(dynsym->sh_offset + index * sizeof(Elf64_Sym));
    }
    std::string text(uint64_t index) const { return elf.string(dynstr->sh_offset, dynstr->sh_size, index); }
    std::string name(const Elf64_Sym& sym) const { return text(sym.st_name); }
};

// Refuses sections that hold initialisers, finalisers, start-up code or
// thread-local data, and finds the dynamic symbols.
Symbols readSections(const Elf& elf) {
    Symbols symbols(elf);
    const Elf64_Shdr* verneed = nullptr;
    for (const Elf64_Shdr& s : elf.sections()) {
        std::string name = elf.sectionName(s);
        if (s.sh_type == SHT_DYNSYM) symbols.dynsym = &s;
        if (s.sh_type == SHT_GNU_versym) symbols.versym = &s;
        if (s.sh_type == SHT_GNU_verneed) verneed = &s;
        if ((s.sh_type == SHT_INIT_ARRAY || s.sh_type == SHT_PREINIT_ARRAY || name == ".ctors") && s.sh_size > 0)
            fail("section " + name +
                 " holds initialisers (static objects with constructors); "
                 "the image runs no initialisers");
        if ((s.sh_type == SHT_FINI_ARRAY || name == ".dtors") && s.sh_size > 0)
            fail("section " + name +
                 " holds finalisers (static objects with destructors); "
                 "the image runs no finalisers");
        if ((name == ".init" || name == ".fini") && s.sh_size > 0)
            fail("section " + name + " holds start-up code; link with -nostartfiles");
        if ((s.sh_flags & SHF_TLS) && s.sh_size > 0)
            fail("section " + name + " holds thread-local data; the image cannot carry it");
    }
    if (symbols.dynsym == nullptr) fatal("the object has no dynamic symbol table");
    if (symbols.dynsym->sh_entsize != sizeof(Elf64_Sym)) fatal("unexpected dynamic symbol size");
    symbols.dynstr = &elf.sections().at(symbols.dynsym->sh_link);
    symbols.count = symbols.dynsym->sh_size / sizeof(Elf64_Sym);

    if (verneed != nullptr) {
        uint64_t offset = verneed->sh_offset;
        for (uint64_t n = 0; n < verneed->sh_info; ++n) {
            auto need = elf.at<Elf64_Verneed>(offset);
            std::string fileName = symbols.text(need.vn_file);
            uint64_t auxOffset = offset + need.vn_aux;
            for (uint16_t a = 0; a < need.vn_cnt; ++a) {
                auto aux = elf.at<Elf64_Vernaux>(auxOffset);
                symbols.versionFile[aux.vna_other] = fileName;
                auxOffset += aux.vna_next;
            }
            if (need.vn_next == 0) break;
            offset += need.vn_next;
        }
    }
    return symbols;
}

// What the dynamic section asks: the libraries and the relocation tables.
struct Dynamic {
    std::vector<std::string> needed;
    uint64_t rela = 0, relaSize = 0, jmprel = 0, jmprelSize = 0;
};

Dynamic readDynamic(const Elf& elf, const Segments& segments, const Symbols& symbols) {
    Dynamic dynamic;
    uint64_t pltrelKind = DT_RELA;
    const Elf64_Phdr* segment = segments.dynamic;
    for (uint64_t off = segment->p_offset; off + sizeof(Elf64_Dyn) <= segment->p_offset + segment->p_filesz;
         off += sizeof(Elf64_Dyn)) {
        auto d = elf.at<Elf64_Dyn>(off);
        if (d.d_tag == DT_NULL) break;
        switch (d.d_tag) {
        case DT_NEEDED: dynamic.needed.push_back(symbols.text(d.d_un.d_val)); break;
        case DT_RELA: dynamic.rela = d.d_un.d_ptr; break;
        case DT_RELASZ: dynamic.relaSize = d.d_un.d_val; break;
        case DT_JMPREL: dynamic.jmprel = d.d_un.d_ptr; break;
        case DT_PLTRELSZ: dynamic.jmprelSize = d.d_un.d_val; break;
        case DT_PLTREL: pltrelKind = d.d_un.d_val; break;
        case DT_INIT: fail("the object has an initialiser function (DT_INIT); link with -nostartfiles"); break;
        case DT_FINI: fail("the object has a finaliser function (DT_FINI); link with -nostartfiles"); break;
        case DT_INIT_ARRAYSZ:
        case DT_PREINIT_ARRAYSZ:
            if (d.d_un.d_val) fail("the object has initialisers (static objects with constructors)");
            break;
        case DT_FINI_ARRAYSZ:
            if (d.d_un.d_val) fail("the object has finalisers (static objects with destructors)");
            break;
        case DT_REL: fail("the object uses REL relocations; only RELA is handled"); break;
        case DT_RELR:
            fail("the object uses packed relative relocations (DT_RELR); link without -z pack-relative-relocs");
            break;
        case DT_TEXTREL: fail("the object needs relocations in its code (DT_TEXTREL); compile with -fPIC"); break;
        case DT_FLAGS:
            if (d.d_un.d_val & DF_TEXTREL) fail("the object needs relocations in its code; compile with -fPIC");
            if (d.d_un.d_val & DF_STATIC_TLS) fail("the object uses thread-local data");
            break;
        default: break;
        }
    }
    if (pltrelKind != DT_RELA) fail("the object's PLT relocations are not RELA");
    return dynamic;
}

// The image in memory: the segments at their RVAs, then the gate section and the
// entry jumps, each on pages of their own.
struct Layout {
    uint64_t gateRva, gateSpan, jumpRva, jumpSpan, size;
    std::vector<uint8_t> image;
};

Layout layOut(const Elf& elf, const Segments& segments, const std::vector<Entry>& entries) {
    Layout l;
    l.gateRva = pageCeil(segments.end);
    uint64_t stubBytes = 0;
    for (const Entry& e : entries) stubBytes += 8 + 5 * static_cast<uint64_t>(e.pushes);
    l.gateSpan = pageCeil(stubBytes);
    l.jumpRva = l.gateRva + l.gateSpan;
    l.jumpSpan = pageCeil(static_cast<uint64_t>(JumpEntrySize) * entries.size());
    l.size = l.jumpRva + l.jumpSpan;
    if (l.size > 0x40000000) fatal("the image would span more than 1 GiB");
    l.image.assign(l.size, 0);
    for (const Elf64_Phdr& p : segments.loads)
        std::memcpy(l.image.data() + p.p_vaddr, elf.bytes().data() + p.p_offset, p.p_filesz);
    return l;
}

// The fix-ups the loader applies and the imports it binds.
struct Relocations {
    std::vector<uint32_t> rt1, rt2;
    std::vector<Import> imports;
    std::map<uint64_t, int64_t> relativeTargets;  // field RVA -> image-relative address
};

// Applies one RELA table to the image: relative fields get their image-relative
// value (and an RT1 entry), symbol references are cleared and become imports.
void relocate(const Elf& elf, const Segments& segments, const Symbols& symbols, const Options& options,
              const std::vector<std::string>& usableLibraries, uint64_t start, uint64_t size, Layout& layout,
              Relocations& out) {
    static const std::set<std::string> forbidden{"__cxa_atexit",
                                                 "atexit",
                                                 "__cxa_thread_atexit",
                                                 "__cxa_thread_atexit_impl",
                                                 "__cxa_finalize",
                                                 "__tls_get_addr",
                                                 "dlopen",
                                                 "dlmopen",
                                                 "__gmon_start__",
                                                 "_ITM_registerTMCloneTable",
                                                 "_ITM_deregisterTMCloneTable"};
    if (size == 0) return;
    std::vector<uint8_t>& image = layout.image;
    // The table is addressed by RVA; find it in the file through its segment.
    uint64_t fileOffset = UINT64_MAX;
    for (const Elf64_Phdr& p : segments.loads)
        if (start >= p.p_vaddr && start + size <= p.p_vaddr + p.p_filesz) fileOffset = p.p_offset + (start - p.p_vaddr);
    if (fileOffset == UINT64_MAX) fatal("a relocation table lies outside the loadable segments");
    for (uint64_t off = 0; off + sizeof(Elf64_Rela) <= size; off += sizeof(Elf64_Rela)) {
        auto r = elf.at<Elf64_Rela>(fileOffset + off);
        const uint32_t type = ELF64_R_TYPE(r.r_info);
        const uint64_t where = r.r_offset;
        if (type == R_X86_64_NONE) continue;
        if (where + 8 > segments.end) {
            fail("relocation at RVA " + hex(where) + " lies outside the image");
            continue;
        }
        if (type == R_X86_64_RELATIVE) {
            if (r.r_addend < 0 || static_cast<uint64_t>(r.r_addend) > layout.size) {
                fail("relative relocation at RVA " + hex(where) + " points outside the image");
                continue;
            }
            uint64_t value = static_cast<uint64_t>(r.r_addend);
            std::memcpy(image.data() + where, &value, 8);
            out.rt1.push_back(static_cast<uint32_t>(where));
            out.relativeTargets[where] = r.r_addend;
            continue;
        }
        if (type != R_X86_64_GLOB_DAT && type != R_X86_64_JUMP_SLOT && type != R_X86_64_64) {
            fail("relocation kind " + relocationName(type) + " at RVA " + hex(where) + " is not handled");
            continue;
        }
        const size_t index = ELF64_R_SYM(r.r_info);
        const Elf64_Sym sym = symbols.symbol(index);
        const std::string name = symbols.name(sym);
        std::memset(image.data() + where, 0, 8);
        if (ELF64_ST_TYPE(sym.st_info) == STT_TLS) {
            fail("symbol " + name + " is thread-local data");
            continue;
        }
        if (sym.st_shndx != SHN_UNDEF) {
            out.imports.push_back({static_cast<uint32_t>(where), "me", hex(sym.st_value + r.r_addend)});
            continue;
        }
        if (r.r_addend != 0) {
            fail("reference to " + name + " + " + std::to_string(r.r_addend) + " at RVA " + hex(where) +
                 " cannot be bound by name");
            continue;
        }
        if (forbidden.count(name)) {
            fail("the object calls " + name +
                 ", which code inside the image must not use "
                 "(static objects with destructors, thread-local data or library loading)");
            continue;
        }
        std::string module;
        if (symbols.versym != nullptr) {
            uint16_t version = elf.at<uint16_t>(symbols.versym->sh_offset + index * 2) & 0x7fff;
            auto found = symbols.versionFile.find(version);
            if (found != symbols.versionFile.end()) module = found->second;
        }
        if (module.empty()) module = findProvider(name, usableLibraries);
        if (module.empty()) {
            fail("import " + name + " (" + demangle(name.c_str()) + ") is provided by none of the allowed libraries");
            continue;
        }
        if (std::find(options.allowed.begin(), options.allowed.end(), module) == options.allowed.end()) {
            fail("import " + name + " (" + demangle(name.c_str()) + ") comes from " + module +
                 ", which is not an allowed library");
            continue;
        }
        out.imports.push_back({static_cast<uint32_t>(where), module, name});
    }
}

// Name what the initialisers run and what the thread-local data holds, from the
// full symbol table when the object has one: the compiler names a file's
// initialiser after the file (_GLOBAL__sub_I_<file>).
void nameStartupCode(const Elf& elf, const Relocations& relocations) {
    const Elf64_Shdr* symtab = nullptr;
    for (const Elf64_Shdr& s : elf.sections())
        if (s.sh_type == SHT_SYMTAB && s.sh_entsize == sizeof(Elf64_Sym)) symtab = &s;
    if (symtab == nullptr || symtab->sh_link >= elf.sections().size()) return;
    const Elf64_Shdr& strtab = elf.sections()[symtab->sh_link];
    std::map<uint64_t, std::string> functions;
    for (size_t i = 1; i < symtab->sh_size / sizeof(Elf64_Sym); ++i) {
        auto sym = elf.at<Elf64_Sym>(symtab->sh_offset + i * sizeof(Elf64_Sym));
        std::string name = elf.string(strtab.sh_offset, strtab.sh_size, sym.st_name);
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_shndx != SHN_UNDEF) functions[sym.st_value] = name;
        if (ELF64_ST_TYPE(sym.st_info) == STT_TLS) fail("thread-local variable '" + demangle(name.c_str()) + "'");
    }
    for (const Elf64_Shdr& s : elf.sections()) {
        if (s.sh_type != SHT_INIT_ARRAY && s.sh_type != SHT_PREINIT_ARRAY && s.sh_type != SHT_FINI_ARRAY) continue;
        for (uint64_t slot = s.sh_addr; slot + 8 <= s.sh_addr + s.sh_size; slot += 8) {
            auto target = relocations.relativeTargets.find(slot);
            if (target == relocations.relativeTargets.end()) continue;
            auto function = functions.find(static_cast<uint64_t>(target->second));
            std::string what =
                function == functions.end() ? "RVA " + hex(target->second) : demangle(function->second.c_str());
            fail(elf.sectionName(s) + " runs " + what + " at start-up or exit, which the image never does");
        }
    }
}

// Each entry point's RVA, from the exported function of its name (plain or demangled).
void findEntryPoints(const Symbols& symbols, std::vector<Entry>& entries) {
    for (Entry& e : entries) {
        int matches = 0;
        for (size_t i = 1; i < symbols.count; ++i) {
            Elf64_Sym sym = symbols.symbol(i);
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            std::string raw = symbols.name(sym);
            auto [qualified, params] = splitSignature(demangle(raw.c_str()));
            if (raw != e.name && qualified != e.name) continue;
            ++matches;
            e.rva = static_cast<uint32_t>(sym.st_value);
            if (params >= 0 && params != e.pushes)
                fail("entry point " + e.name + " takes " + std::to_string(params) + " arguments, the gate pushes " +
                     std::to_string(e.pushes));
        }
        if (matches == 0) fail("entry point " + e.name + " is not exported by the object (missing or hidden)");
        if (matches > 1) fail("entry point " + e.name + " is overloaded");
    }
}

// Named pointers: the RVA a pointer-sized symbol points at.
std::vector<std::pair<std::string, uint32_t>> findPointers(const Symbols& symbols, const Options& options,
                                                           const Relocations& relocations) {
    std::vector<std::pair<std::string, uint32_t>> pointerValues;
    for (auto& [label, symbolText] : options.pointers) {
        bool found = false;
        for (size_t i = 1; i < symbols.count && !found; ++i) {
            Elf64_Sym sym = symbols.symbol(i);
            if (sym.st_shndx == SHN_UNDEF || symbols.name(sym) != symbolText) continue;
            found = true;
            auto target = relocations.relativeTargets.find(sym.st_value);
            if (target == relocations.relativeTargets.end())
                fail("symbol " + symbolText + " is not an address inside the image");
            else
                pointerValues.emplace_back(label, static_cast<uint32_t>(target->second));
        }
        if (!found) fail("symbol " + symbolText + " is not exported by the object");
    }
    return pointerValues;
}

// Writes the gate stubs and the entry jumps into the image; each jump's operand
// becomes an import of the entry and an RT2 fix-up.
void writeGate(Layout& layout, std::vector<Entry>& entries, Relocations& relocations) {
    uint64_t stub = layout.gateRva;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        e.stub = static_cast<uint32_t>(stub);
        e.jump = static_cast<uint32_t>(layout.jumpRva + i * JumpEntrySize);
        uint8_t* s = layout.image.data() + stub;
        for (int k = 0; k < e.pushes; ++k) s[5 * k] = 0x68;  // push imm32, operand 0
        uint8_t* call = s + 5 * e.pushes;
        call[0] = 0xE8;
        int32_t rel =
            static_cast<int32_t>(static_cast<int64_t>(e.jump) - static_cast<int64_t>(stub + 5 * e.pushes + 5));
        std::memcpy(call + 1, &rel, 4);
        call[5] = 0xC2;
        call[6] = 0x10;
        call[7] = 0x00;
        stub += 8 + 5 * e.pushes;

        uint8_t* jump = layout.image.data() + e.jump;
        jump[0] = 0xE9;  // operand: the entry's address from "IT", made relative by "RT2"
        std::memset(jump + 9, 0xCC, JumpEntrySize - 9);
        relocations.imports.push_back({e.jump + 1, "me", hex(e.rva)});
        relocations.rt2.push_back(e.jump + 1);
    }
}

// The section resources: each loadable segment, the gate and the jumps, named
// "I" + RVA.
std::vector<Section> makeSections(const Segments& segments, const Layout& layout) {
    std::vector<Section> sections;
    for (const Elf64_Phdr& p : segments.loads) {
        uint32_t access =
            ((p.p_flags & PF_R) ? 1u : 0u) | ((p.p_flags & PF_W) ? 2u : 0u) | ((p.p_flags & PF_X) ? 4u : 0u);
        sections.push_back({"", static_cast<uint32_t>(p.p_vaddr), static_cast<uint32_t>(p.p_memsz), access});
    }
    sections.push_back({"", static_cast<uint32_t>(layout.gateRva), static_cast<uint32_t>(layout.gateSpan), 1 | 2});
    sections.push_back({"", static_cast<uint32_t>(layout.jumpRva), static_cast<uint32_t>(layout.jumpSpan), 1 | 4});
    for (Section& s : sections) {
        char name[16];
        std::snprintf(name, sizeof name, "I%05X", s.rva);
        s.name = name;
    }
    return sections;
}

struct Blob {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The package's resources: each section's bytes without its trailing zeros,
// then "IT", "RT1" and "RT2".
std::vector<Blob> makeBlobs(const std::vector<Section>& sections, const Layout& layout,
                            const Relocations& relocations) {
    std::string importText;
    for (const Import& i : relocations.imports) importText += hex(i.slot) + " " + i.module + " " + i.symbol + "\r\n";
    std::vector<uint8_t> importBytes(importText.begin(), importText.end());
    importBytes.push_back(0);

    auto tableBytes = [](const std::vector<uint32_t>& table) {
        std::vector<uint8_t> out(table.size() * 4);
        for (size_t i = 0; i < table.size(); ++i)
            for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(table[i] >> (8 * b));
        return out;
    };

    const std::vector<uint8_t>& image = layout.image;
    std::vector<Blob> blobs;
    for (const Section& s : sections) {
        size_t length = s.size;
        while (length > 0 && image[s.rva + length - 1] == 0) --length;
        blobs.push_back({s.name, std::vector<uint8_t>(image.begin() + s.rva, image.begin() + s.rva + length)});
    }
    blobs.push_back({"IT", importBytes});
    blobs.push_back({"RT1", tableBytes(relocations.rt1)});
    blobs.push_back({"RT2", tableBytes(relocations.rt2)});
    return blobs;
}

// The header with the constants the loader needs.
std::string headerText(const Options& options, const Segments& segments, const Layout& layout,
                       const Relocations& relocations, const std::vector<Entry>& entries,
                       const std::vector<Section>& sections,
                       const std::vector<std::pair<std::string, uint32_t>>& pointerValues) {
    std::vector<std::string> modules;
    for (const Import& i : relocations.imports)
        if (i.module != "me" && std::find(modules.begin(), modules.end(), i.module) == modules.end())
            modules.push_back(i.module);

    const std::string& ns = options.ns;
    std::string h;
    h += "// Generated by imagepack from the engine image object. Do not edit.\n";
    h += "#pragma once\n#include <cstdint>\n\n#include \"imageload/package.h\"\n\n";
    h += "namespace " + ns + " {\n\n";
    h += "constexpr uint32_t ImageSize = 0x" + hex(layout.size) + ";\n";
    h += "constexpr uint32_t GateRva = 0x" + hex(layout.gateRva) + ";\n";
    h += "constexpr uint32_t GateSize = 0x" + hex(layout.gateSpan) + ";\n";
    h += "constexpr uint32_t JumpRva = 0x" + hex(layout.jumpRva) + ";\n";
    h += "constexpr uint32_t RelroRva = 0x" + hex(segments.relroStart) + ";\n";
    h += "constexpr uint32_t RelroSize = 0x" + hex(segments.relroEnd - segments.relroStart) + ";\n";
    h += "constexpr uint32_t ImportCount = " + std::to_string(relocations.imports.size()) + ";\n";
    h += "constexpr uint32_t AbsoluteFixupCount = " + std::to_string(relocations.rt1.size()) + ";\n";
    h += "constexpr uint32_t RelativeFixupCount = " + std::to_string(relocations.rt2.size()) + ";\n";
    for (auto& [label, value] : pointerValues) {
        std::string constant = label;
        constant[0] = static_cast<char>(std::toupper(constant[0]));
        h += "constexpr uint32_t " + constant + "Rva = 0x" + hex(value) + ";\n";
    }
    h += "\n// Sections: resource name, RVA, span in memory, access once bound.\n";
    h += "inline constexpr imageload::ImageSection Sections[] = {\n";
    for (const Section& s : sections)
        h += "    {\"" + s.name + "\", 0x" + hex(s.rva) + ", 0x" + hex(s.size) + ", " + accessText(s.access) + "},\n";
    h += "};\n\n// Libraries the import table names.\ninline constexpr const char* Modules[] = {\n";
    for (const std::string& m : modules) h += "    \"" + m + "\",\n";
    if (modules.empty()) h += "    nullptr,\n";
    h += "};\n\n// Gate stubs, in entry order: name, stub RVA, pushes, entry RVA.\n";
    for (const Entry& e : entries) {
        std::string n = shortName(e.name);
        h += "constexpr imageload::StubInfo Stub" + n + "{\"" + n + "\", 0x" + hex(e.stub) + ", " +
             std::to_string(e.pushes) + ", 0x" + hex(e.rva) + "};\n";
    }
    h += "inline constexpr imageload::StubInfo Stubs[] = {";
    for (size_t i = 0; i < entries.size(); ++i) h += (i ? ", Stub" : "Stub") + shortName(entries[i].name);
    h += "};\n\n";
    std::string cpuLoad = "0";
    for (auto& [label, value] : pointerValues)
        if (label == "cpuLoad") cpuLoad = "0x" + hex(value);
    h += "inline constexpr imageload::ImageLayout Layout{\n";
    h += "    ImageSize, Sections, " + std::to_string(sections.size()) + ", RelroRva, RelroSize,\n";
    h += "    Modules, " + std::to_string(modules.size()) + ", GateRva, GateSize, Stubs, " +
         std::to_string(entries.size()) + ", " + cpuLoad + "};\n\n";
    h += "// The package's resources (type 3333).\nextern const imageload::ResourceModule Resources;\n";
    h += "inline constexpr imageload::Package Package{&Resources, &Layout};\n\n";
    h += "}  // namespace " + ns + "\n";
    return h;
}

// The source that holds the resources' bytes.
std::string sourceText(const Options& options, const std::vector<Blob>& blobs) {
    const std::string& ns = options.ns;
    std::string c;
    c += "// Generated by imagepack from the engine image object. Do not edit.\n";
    c += "#include \"imageload/package.h\"\n\nnamespace " + ns + " {\nnamespace {\n\n";
    for (size_t b = 0; b < blobs.size(); ++b) {
        const std::vector<uint8_t>& bytes = blobs[b].bytes;
        c += "alignas(16) const unsigned char blob" + std::to_string(b) + "[" +
             std::to_string(std::max<size_t>(bytes.size(), 1)) + "] = {";
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i % 24 == 0) c += "\n";
            char text[8];
            std::snprintf(text, sizeof text, "%u,", bytes[i]);
            c += text;
        }
        c += "};\n";
    }
    c += "\nconst imageload::Resource resources[] = {\n";
    for (size_t b = 0; b < blobs.size(); ++b)
        c += "    {3333, nullptr, \"" + blobs[b].name + "\", blob" + std::to_string(b) + ", " +
             std::to_string(blobs[b].bytes.size()) + "},\n";
    c += "};\n\n}  // namespace\n\n";
    c += "extern const imageload::ResourceModule Resources;\n";
    c += "const imageload::ResourceModule Resources{resources, " + std::to_string(blobs.size()) + "};\n\n";
    c += "}  // namespace " + ns + "\n";
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    std::vector<Entry> entries = readEntries(options.entries);
    const Elf elf(options.input);

    const Segments segments = readSegments(elf);
    const Symbols symbols = readSections(elf);
    const Dynamic dynamic = readDynamic(elf, segments, symbols);
    std::vector<std::string> usableLibraries;
    for (const std::string& lib : dynamic.needed)
        if (std::find(options.allowed.begin(), options.allowed.end(), lib) != options.allowed.end())
            usableLibraries.push_back(lib);

    Layout layout = layOut(elf, segments, entries);
    Relocations relocations;
    relocate(elf, segments, symbols, options, usableLibraries, dynamic.rela, dynamic.relaSize, layout, relocations);
    relocate(elf, segments, symbols, options, usableLibraries, dynamic.jmprel, dynamic.jmprelSize, layout, relocations);
    nameStartupCode(elf, relocations);
    findEntryPoints(symbols, entries);
    const auto pointerValues = findPointers(symbols, options, relocations);

    if (!errors.empty()) {
        for (const std::string& e : errors)
            std::fprintf(stderr, "imagepack: error: %s: %s\n", options.input.c_str(), e.c_str());
        std::fprintf(stderr, "imagepack: %zu error(s); the engine image was not packed\n", errors.size());
        return 1;
    }

    writeGate(layout, entries, relocations);
    std::sort(relocations.rt1.begin(), relocations.rt1.end());
    if (std::adjacent_find(relocations.rt1.begin(), relocations.rt1.end()) != relocations.rt1.end())
        fatal("two relative relocations name one field");

    const std::vector<Section> sections = makeSections(segments, layout);
    const std::vector<Blob> blobs = makeBlobs(sections, layout, relocations);
    writeFile(options.header, headerText(options, segments, layout, relocations, entries, sections, pointerValues));
    writeFile(options.source, sourceText(options, blobs));
    std::printf("imagepack: %s: %zu sections, %zu imports, %zu + %zu fix-ups, %zu entry points, image 0x%llX bytes\n",
                options.input.c_str(), sections.size(), relocations.imports.size(), relocations.rt1.size(),
                relocations.rt2.size(), entries.size(), static_cast<unsigned long long>(layout.size));
    return 0;
}
