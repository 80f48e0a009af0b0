// The module's only exported symbol. This file is compiled for the baseline x86-64 instruction set so
// that the processor check runs before any code that needs the newer instructions.
#include <Python.h>
#include <cpuid.h>

#include <string>

namespace velkor {
PyObject* init_accel_core();
}

namespace {

std::string missing_cpu_features() {
  unsigned eax, ebx, ecx, edx;
  std::string missing;
  auto need = [&missing](bool ok, const char* name) {
    if (!ok) missing += missing.empty() ? name : std::string(", ") + name;
  };
  bool popcnt = false, avx2 = false, bmi1 = false, bmi2 = false, lzcnt = false, osxsave = false, avx = false;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    popcnt = ecx & bit_POPCNT;
    avx = ecx & bit_AVX;
    osxsave = ecx & bit_OSXSAVE;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    avx2 = ebx & bit_AVX2;
    bmi1 = ebx & bit_BMI;
    bmi2 = ebx & bit_BMI2;
  }
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) lzcnt = ecx & bit_LZCNT;
  if (avx && osxsave) {
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    avx2 = avx2 && (lo & 0x6) == 0x6;  // the OS saves the vector registers
  } else {
    avx2 = false;
  }
  need(popcnt, "POPCNT");
  need(bmi1, "BMI1");
  need(bmi2, "BMI2");
  need(lzcnt, "LZCNT");
  need(avx2, "AVX2");
  return missing;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__accel_core() {
  std::string missing = missing_cpu_features();
  if (!missing.empty()) {
    PyErr_Format(PyExc_ImportError,
                 "velkor._accel_core needs an x86-64 processor with POPCNT, BMI1, BMI2, LZCNT and AVX2; "
                 "this one lacks %s",
                 missing.c_str());
    return nullptr;
  }
  return velkor::init_accel_core();
}
