// The control of the fused multiply-add check: built with contraction
// allowed (and FMA instructions on x86), so that its product-plus-sum comes
// out as one fused instruction, which the check must find.
extern "C" __attribute__((visibility("default"))) float zolvFusedControl(float a, float b, float c) {
  return a * b + c;
}
