// Linked into every shipped program, which is linked with -static and
// --wrap=__register_frame_info --wrap=__deregister_frame_info (see
// ostrel_program in cmake/Ostrel.cmake): the static start files' calls that
// register the program's frame descriptions with the unwinder land here and
// do nothing. A registered object makes the unwinder sort every frame
// description of the program at the first exception or backtrace (about
// 4 ms); unregistered, it finds a frame through the unwind table the linker
// writes (--eh-frame-hdr), as it does in a dynamic or static-pie program.
extern "C" {

void __wrap___register_frame_info(const void*, void*) {}

void* __wrap___deregister_frame_info(const void*) { return nullptr; }

}  // extern "C"
