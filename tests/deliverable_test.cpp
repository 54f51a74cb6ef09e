// The shipped file itself, as the host's loader sees it: which names it
// exports, what it needs from the system, what it holds to run at load and
// unload.  ELF only (tests/pe_exports.cmake reads the Windows DLLs); the
// checks read the file with the binutils that CMake found and with a small
// ELF reader of their own.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "export_bytes.h"
#include "harness.h"

namespace {

using qt::kExports;
using qt::Name;

/* The deliverable of a sanitizer build is never shipped: what it needs and
** what it runs at load are the sanitizers', not ours. */
#if defined(QUORVEL_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* Standard output of a command, or a failed test when it does not exit 0. */
std::string run(const std::string& command) {
    std::string cmd = "LC_ALL=C " + command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return {};
    }
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    int status = pclose(p);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

/* ---- a minimal reader for an ELF file of this process's class -------------- */

struct Elf {
    std::vector<char> file;
    const ElfW(Ehdr) * header() const { return reinterpret_cast<const ElfW(Ehdr)*>(file.data()); }
    std::vector<ElfW(Shdr)> sections() const {
        std::vector<ElfW(Shdr)> s(header()->e_shnum);
        memcpy(s.data(), file.data() + header()->e_shoff, s.size() * sizeof(ElfW(Shdr)));
        return s;
    }
    std::string sectionName(const ElfW(Shdr) & s) const {
        const ElfW(Shdr) names = sections()[header()->e_shstrndx];
        return file.data() + names.sh_offset + s.sh_name;
    }
    const ElfW(Shdr) * find(const std::string& name, std::vector<ElfW(Shdr)>& all) const {
        for (const ElfW(Shdr) & s : all)
            if (sectionName(s) == name) return &s;
        return nullptr;
    }
    /* The address-sized words stored in a section. */
    std::vector<ElfW(Addr)> words(const ElfW(Shdr) & s) const {
        std::vector<ElfW(Addr)> w(s.sh_size / sizeof(ElfW(Addr)));
        memcpy(w.data(), file.data() + s.sh_offset, w.size() * sizeof(ElfW(Addr)));
        return w;
    }
};

Elf readElf(const char* path) {
    std::ifstream in(path, std::ios::binary);
    Elf e;
    e.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return e;
}

struct Symbol {
    std::string name;
    ElfW(Addr) value;
    unsigned type;
    unsigned section;
};

std::vector<Symbol> staticSymbols(const Elf& e) {
    std::vector<ElfW(Shdr)> all = e.sections();
    const ElfW(Shdr)* symtab = e.find(".symtab", all);
    std::vector<Symbol> out;
    if (!symtab) return out;
    const ElfW(Shdr)& strtab = all[symtab->sh_link];
    size_t n = symtab->sh_size / sizeof(ElfW(Sym));
    for (size_t i = 0; i < n; ++i) {
        ElfW(Sym) s;
        memcpy(&s, e.file.data() + symtab->sh_offset + i * sizeof s, sizeof s);
        out.push_back(Symbol{e.file.data() + strtab.sh_offset + s.st_name, s.st_value,
                             static_cast<unsigned>(ELF32_ST_TYPE(s.st_info)), s.st_shndx});
    }
    return out;
}

std::string functionAt(const std::vector<Symbol>& symbols, ElfW(Addr) address) {
    for (const Symbol& s : symbols)
        if (s.type == STT_FUNC && s.value == address) return s.name;
    return "<no function symbol at this address>";
}

} // namespace

TEST(Deliverable, ExportsExactlyTheFifteenNames) {
    std::set<std::string> expected;
    for (const Name& n : kExports) expected.insert(n.bytes);
    ASSERT_EQ(expected.size(), 15u) << "the table above names an export twice";

    std::set<std::string> exported;
    for (const std::string& line : lines(run(std::string(QUORVEL_NM) + " -D --defined-only " +
                                             shellQuote(qt::libraryPath())))) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        EXPECT_EQ(type, "T") << line;
        EXPECT_TRUE(exported.insert(name).second) << "exported twice: " << name;
    }
    for (const Name& n : kExports) EXPECT_EQ(exported.count(n.bytes), 1u) << "not exported: " << n.reads;
    for (const std::string& name : exported) EXPECT_EQ(expected.count(name), 1u) << "exported, but no export of ours: " << name;
}

TEST(Deliverable, NeedsOnlyTheCRuntime) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer build links the sanitizer runtimes and registers load-time code of theirs";
    std::set<std::string> needed;
    for (const std::string& line : lines(run(std::string(QUORVEL_READELF) + " -d -W " + shellQuote(qt::libraryPath())))) {
        if (line.find("(NEEDED)") == std::string::npos) continue;
        size_t open = line.find('['), close = line.find(']');
        ASSERT_TRUE(open != std::string::npos && close > open) << line;
        needed.insert(line.substr(open + 1, close - open - 1));
    }
    EXPECT_EQ(needed.count("libc.so.6"), 1u);
    for (const std::string& lib : needed)
        EXPECT_TRUE(lib == "libc.so.6" || lib == "libm.so.6") << "needs " << lib;
}

/* The oldest host we run in is Blender 2.83 on Debian bullseye, whose C
** library is glibc 2.31: every versioned symbol the file needs must be
** there. */
TEST(Deliverable, NeedsNoCLibrarySymbolNewerThanGlibc231) {
    std::vector<std::pair<int, int>> versions;
    for (const std::string& line : lines(run(std::string(QUORVEL_READELF) + " -V -W " + shellQuote(qt::libraryPath())))) {
        size_t at = line.find("Name: GLIBC_");
        if (at == std::string::npos) continue;
        int major = 0, minor = 0;
        ASSERT_GE(sscanf(line.c_str() + at + 12, "%d.%d", &major, &minor), 1) << line;
        versions.emplace_back(major, minor);
        EXPECT_LE(versions.back(), std::make_pair(2, 31)) << line;
    }
    EXPECT_FALSE(versions.empty()) << "no GLIBC_ version needed at all: is readelf's output read right?";
}

/* What runs at load and unload is the toolchain's own start-up code and
** nothing else: _init/_fini from crti/crtn and one entry each in the init
** and fini arrays, crtstuff's frame_dummy and __do_global_dtors_aux.  A
** static constructor or destructor of ours would add an entry; a variable
** of ours with static storage would show up in a writable section. */
TEST(Deliverable, RunsNothingOfItsOwnAtLoadOrUnloadAndHasNoWritableData) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer build links the sanitizer runtimes and registers load-time code of theirs";
    Elf e = readElf(qt::libraryPath());
    ASSERT_GT(e.file.size(), sizeof(ElfW(Ehdr)));
    ASSERT_EQ(memcmp(e.file.data(), ELFMAG, SELFMAG), 0);
    ASSERT_EQ(e.header()->e_ident[EI_CLASS], qt::kWide ? ELFCLASS64 : ELFCLASS32);
    std::vector<Symbol> symbols = staticSymbols(e);
    ASSERT_FALSE(symbols.empty()) << "the deliverable has no symbol table to check against";
    std::vector<ElfW(Shdr)> all = e.sections();

    for (const char* banned : {".ctors", ".dtors", ".preinit_array", ".tdata", ".tbss"})
        EXPECT_EQ(e.find(banned, all), nullptr) << banned;

    struct Array { const char* section; const char* onlyEntry; };
    for (const Array& a : {Array{".init_array", "frame_dummy"}, Array{".fini_array", "__do_global_dtors_aux"}}) {
        const ElfW(Shdr)* s = e.find(a.section, all);
        if (!s) continue;
        for (ElfW(Addr) entry : e.words(*s)) EXPECT_EQ(functionAt(symbols, entry), a.onlyEntry) << a.section;
    }

    const ElfW(Shdr)* dynamic = e.find(".dynamic", all);
    ASSERT_NE(dynamic, nullptr);
    size_t n = dynamic->sh_size / sizeof(ElfW(Dyn));
    for (size_t i = 0; i < n; ++i) {
        ElfW(Dyn) d;
        memcpy(&d, e.file.data() + dynamic->sh_offset + i * sizeof d, sizeof d);
        if (d.d_tag == DT_INIT) EXPECT_EQ(functionAt(symbols, d.d_un.d_ptr), "_init");
        if (d.d_tag == DT_FINI) EXPECT_EQ(functionAt(symbols, d.d_un.d_ptr), "_fini");
        EXPECT_NE(d.d_tag, static_cast<decltype(d.d_tag)>(DT_PREINIT_ARRAY));
    }

    /* Writable data: only what the start-up code and the linker put there. */
    const std::set<std::string> toolchain = {
        "completed.0", "__dso_handle", "__TMC_END__", "_DYNAMIC", "_GLOBAL_OFFSET_TABLE_",
        "__frame_dummy_init_array_entry", "__do_global_dtors_aux_fini_array_entry"};
    for (const Symbol& s : symbols) {
        if (s.section == SHN_UNDEF || s.section >= all.size() || s.type == STT_SECTION || s.type == STT_FILE) continue;
        if (!(all[s.section].sh_flags & SHF_WRITE)) continue;
        EXPECT_EQ(toolchain.count(s.name), 1u) << s.name << " lies in writable section " << e.sectionName(all[s.section]);
    }
}
