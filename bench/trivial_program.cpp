// The baseline for the door's peak memory: a C++ program that starts the C++ runtime (the
// standard library and its streams), waits for its standard input to end, and ends.
#include <iostream>

int main() {
    std::cin.get();
    return 0;
}
