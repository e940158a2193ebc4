/* A host that loads the shared library at run time (dlopen, or LoadLibrary on
 * Windows) finds the eight functions under their plain names and calls them
 * through plain C function pointers; loading and unloading do nothing else. */
#include "qkgif.h"

#include <stdio.h>
#include <string.h>

/* Addresses travel as data pointers and are copied back into function
 * pointers before a call, since ISO C has no cast between the two. */
#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library open_library(const char *path) { return LoadLibraryA(path); }
static void *find(Library library, const char *name)
{
    FARPROC proc = GetProcAddress(library, name);
    void *address;
    memcpy(&address, &proc, sizeof address);
    return address;
}
static void close_library(Library library) { FreeLibrary(library); }
#else
#include <dlfcn.h>
typedef void *Library;
static Library open_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *find(Library library, const char *name) { return dlsym(library, name); }
static void close_library(Library library) { dlclose(library); }
#endif

int main(void)
{
    static const char *const names[] = {"qkGifOpenReadFile",   "qkGifReadFile",  "qkGifCloseReadFile",
                                        "qkGifOpenWriteFile",  "qkGifWriteFile", "qkGifCloseWriteFile",
                                        "qkLZWCompress",       "qkLZWDecompress"};
    void *found[8];
    typedef int32_t (*ReadFile)(qkGifHandle, qkGifCallback, void *);
    typedef int32_t (*Compress)(const qkLZWCallbacks *, const qkLZWParams *);
    typedef int32_t (*WriteFile)(qkGifHandle, int32_t, const void *);
    typedef int32_t (*CloseWriteFile)(qkGifHandle);
    ReadFile readFile;
    Compress compress;
    WriteFile writeFile;
    CloseWriteFile closeWriteFile;
    Library library;
    size_t i;
    int failed = 0;

    library = open_library(QKGIF_LIBRARY_PATH);
    if (!library) {
        fprintf(stderr, "cannot load %s\n", QKGIF_LIBRARY_PATH);
        return 1;
    }
    for (i = 0; i < 8; ++i) {
        found[i] = find(library, names[i]);
        if (!found[i]) {
            fprintf(stderr, "%s is not exported under its plain name\n", names[i]);
            failed = 1;
        }
    }
    if (!failed) {
        memcpy(&readFile, &found[1], sizeof readFile);
        memcpy(&compress, &found[6], sizeof compress);
        memcpy(&writeFile, &found[4], sizeof writeFile);
        memcpy(&closeWriteFile, &found[5], sizeof closeWriteFile);
        if (readFile(NULL, NULL, NULL) != -1 || compress(NULL, NULL) != qkLZWResultBadInput ||
            writeFile(NULL, qkGifKindComment, NULL) != 0 || closeWriteFile(NULL) != 0) {
            fprintf(stderr, "unexpected results through the loaded functions\n");
            failed = 1;
        }
    }
    close_library(library);
    return failed;
}
