// Entry point of the dulm agent.
#include <cstdio>

int main() {
  std::printf("Version: 1.0.3-main\n");
  return 0;
}
