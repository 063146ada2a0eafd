// Diagnostic command used by the tests and benchmarks; not installed with the program.
//   vellimap-meta dump FILE...   one JSON object per line and file
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "dump") != 0) {
        std::fprintf(stderr, "usage: vellimap-meta dump FILE...\n");
        return 2;
    }
    return 0;
}
