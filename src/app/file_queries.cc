// Empty: the configuration dialog's existence tests are os::FileExists and
// os::IsFolder (platform/os/file_ops.h). The file stays while the build of
// zem_app lists it.
