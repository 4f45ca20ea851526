// The translation unit of the targets that only build the shared precompiled
// headers (cmake/Modules.cmake); it has nothing of its own to compile.
