// What the calc tools (epc_calc_tool, imx_calc_tool) share: the raw sample
// files they read and write, and their key=value words.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace calc_tool {

// The samples of a raw file (a trailing partial sample is left out; a
// missing file gives none).
template <typename T>
std::vector<T> load(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<T> v(b.size() / sizeof(T));
    if (!v.empty()) memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

template <typename T>
void save(const std::string &path, const std::vector<T> &v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// argv[first..] as key=value words; false where a word has no '='.
inline bool parse_words(int argc, char **argv, int first, std::map<std::string, std::string> &kv) {
    for (int i = first; i < argc; i++) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq == std::string::npos) return false;
        kv[a.substr(0, eq)] = a.substr(eq + 1);
    }
    return true;
}

} // namespace calc_tool
