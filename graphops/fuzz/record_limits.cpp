// What the record targets ask of the address sanitizer. Their memory is as large as a
// bent record says, so the library may set out to compute a call far larger than a tiny
// model's: an allocation past what a fuzzing run affords then fails, as it would on a
// machine without that memory, and the library must refuse the call as it does there
// (kAllocationLimit in record_bending.h).
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
