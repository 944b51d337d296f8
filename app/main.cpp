#include <cstdio>

#include "Version.h"

int main()
{
    std::printf("velmora %s\n", VELMORA_VERSION);
    return 0;
}
