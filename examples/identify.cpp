// A host in C++ over the RAII wrapper of kavrin.hpp: makes a template set
// from image files, saves and loads it, and identifies a page. A page given
// as a BMP file is handed over from memory: the file without its 14-byte
// file header is a packed DIB.
//
//   identify_cpp PAGE TEMPLATE...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "kavrin.hpp"

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

kavrin::Block ReadBmp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 14 + sizeof(KAVRIN_BITMAPINFOHEADER)) throw kavrin::Error(file + " is no BMP file");
    kavrin::Block block(bytes.size() - 14);
    kavrin::Block::Lock lock(block);
    std::memcpy(lock.data(), bytes.data() + 14, bytes.size() - 14);
    return block;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " PAGE TEMPLATE...\n";
        return 2;
    }
    const std::string setFile = std::string(argv[1]) + ".kset";
    {
        kavrin::Session s;
        for (int i = 2; i < argc; ++i) s.AddFile(argv[i], argv[i], i - 2);
        s.Save(setFile);
    }
    kavrin::Session s;
    s.Load(setFile);
    std::remove(setFile.c_str());
    const std::string page = argv[1];
    auto match = EndsWith(page, ".bmp") ? s.Identify(ReadBmp(page)) : s.Identify(page);
    if (!match) {
        std::cout << "no template matches\n";
        return 0;
    }
    std::printf("template %d: %s (value %d), confidence %.2f, orientation %d, skew %.2f degrees\n", match->index,
                match->name.c_str(), match->value, match->confidence, match->orientation, match->skew);
    return 0;
} catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
}
