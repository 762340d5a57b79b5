// Refuses to run on a processor without AVX2, FMA and F16C. Built without the SIMD
// flags and run as an early constructor, so it finishes before any code that
// uses those instructions; a clear message beats an illegal-instruction crash.
#include <cpuid.h>
#include <unistd.h>

#include <cstring>

namespace zel::detail {

// Referenced from the kernels so that every binary using them links this file.
extern const int CPU_CHECK_ANCHOR = 0;

namespace {

// Read from CPUID: not every compiler's __builtin_cpu_supports knows "f16c".
bool has_f16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

void write_stderr(const char* text) {
  const std::size_t size = std::strlen(text);
  ssize_t written = ::write(STDERR_FILENO, text, size);
  (void)written;
}

__attribute__((constructor(101))) void require_simd() {
  // Constructors at this priority may run before libgcc fills its CPU model.
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool fma = __builtin_cpu_supports("fma");
  // Every processor with AVX2 has F16C so far; checked all the same.
  const bool f16c = has_f16c();
  if (avx2 && fma && f16c) return;
  write_stderr(!avx2 && !fma ? "zelbase: this processor lacks AVX2 and FMA, which the library requires\n"
               : !avx2       ? "zelbase: this processor lacks AVX2, which the library requires\n"
               : !fma        ? "zelbase: this processor lacks FMA, which the library requires\n"
                             : "zelbase: this processor lacks F16C, which the library requires\n");
  ::_exit(1);
}

}  // namespace
}  // namespace zel::detail
