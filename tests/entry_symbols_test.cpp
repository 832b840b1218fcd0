// Tests of what the three libraries show the dynamic linker: each exports the
// functions its headers declare and nothing else (no std:: template, no
// internal helper), each name carries the library's own version node, and
// the plug-in's references to the other two are bound to those nodes. The
// installed headers are the documentation read here, so a function added to
// one is expected in its library at once. Relies on readelf from binutils.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

const std::string kSourceDir = std::string(QX_TEST_DATA_DIR) + "/../..";

struct Library {
    const char* file;
    const char* headers;  // the folder of its installed headers, below the source directory
    const char* node;
};
const Library kPlatform{"libqxplatform.so", "platform/include/qx", "QXPLATFORM_1"};
const Library kComlib{"libQx9ComD.so", "comlib/include/qx", "QXCOMD_1"};
const Library kPlugin{"libQx9GifD.so", "entry/include/qx", "QXGIFD_1"};
const Library kLibraries[] = {kPlatform, kComlib, kPlugin};

// The names that a library's headers declare with QX_EXPORT, each followed
// by its argument list.
std::set<std::string> DeclaredIn(const std::string& headers) {
    std::set<std::string> names;
    static const std::regex declaration(R"(QX_EXPORT\s[^;{(]*?\b(\w+)\s*\()");
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir + "/" + headers)) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream in(entry.path());
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("#", 0) != 0) text += line + "\n";  // not the macro's own definition
        }
        for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
            names.insert((*it)[1].str());
        }
    }
    return names;
}

struct Symbol {
    std::string version;  // after the @ or @@, empty when it has none
    bool isDefault = false;
};

// The dynamic symbols of a library, defined ones or undefined ones, by name.
std::map<std::string, Symbol> DynamicSymbols(const std::string& file, bool defined) {
    std::map<std::string, Symbol> symbols;
    std::string command = "readelf --dyn-syms -W '" + std::string(QX_LIB_DIR) + "/" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return symbols;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::istringstream line(buffer);
        std::string number, value, size, type, bind, visibility, section, name;
        if (!(line >> number >> value >> size >> type >> bind >> visibility >> section >> name)) {
            continue;
        }
        if (number.size() < 2 || number.back() != ':' || !std::isdigit(number[0])) continue;
        if (section == "ABS") continue;  // the version node itself
        if ((section == "UND") == defined) continue;
        if (bind == "LOCAL") continue;
        Symbol symbol;
        size_t at = name.find('@');
        if (at != std::string::npos) {
            symbol.isDefault = name.compare(at, 2, "@@") == 0;
            symbol.version = name.substr(at + (symbol.isDefault ? 2 : 1));
            name.resize(at);
        }
        symbols[name] = symbol;
    }
    ::pclose(pipe);
    return symbols;
}

bool HaveReadelf() { return std::system("readelf --version >/dev/null 2>&1") == 0; }

TEST(EntrySymbols, EachExportsItsHeaderUnderItsOwnVersion) {
    if (!HaveReadelf()) GTEST_SKIP() << "no readelf";
    for (const Library& library : kLibraries) {
        SCOPED_TRACE(library.file);
        std::set<std::string> documented = DeclaredIn(library.headers);
        ASSERT_GE(documented.size(), 4u) << "the header was not read";
        if (&library == &kLibraries[0]) {
            // Thrown here, caught in the other modules.
            documented.insert("_ZTI17QxRaisedException");
            documented.insert("_ZTS17QxRaisedException");
        }
        std::map<std::string, Symbol> exported = DynamicSymbols(library.file, true);
        for (const auto& [name, symbol] : exported) {
            SCOPED_TRACE(name);
            EXPECT_EQ(documented.count(name), 1u) << "exported without being documented";
            EXPECT_EQ(symbol.version, library.node);
            EXPECT_TRUE(symbol.isDefault);
        }
        for (const std::string& name : documented) {
            EXPECT_EQ(exported.count(name), 1u) << name << " is documented but not exported";
        }
    }
}

TEST(EntrySymbols, PluginBindsToTheVersionsOfItsLibraries) {
    if (!HaveReadelf()) GTEST_SKIP() << "no readelf";
    std::map<std::string, Symbol> imported = DynamicSymbols(kPlugin.file, false);
    size_t checked = 0;
    for (const Library& library : {kPlatform, kComlib}) {
        for (const std::string& name : DeclaredIn(library.headers)) {
            auto found = imported.find(name);
            if (found == imported.end()) continue;
            SCOPED_TRACE(name);
            EXPECT_EQ(found->second.version, library.node);
            ++checked;
        }
    }
    EXPECT_GE(checked, 10u) << "the plug-in's imports were not read";
}

}  // namespace
