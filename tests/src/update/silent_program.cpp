// Runs until it is ended, and shows nothing.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
