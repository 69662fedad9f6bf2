/* A shared-memory library that lacks most of its functions, for the loader's tests. */
__attribute__((visibility("default"))) short SharedMemory_Initialize(void** handle, unsigned int jobNumber) {
    (void)jobNumber;
    if (handle) *handle = 0;
    return 0;
}
