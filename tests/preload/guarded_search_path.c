// Preloaded into the tray app by its tests: GTK's icon-theme search path is handed out in an array
// whose closing null is the last word before an unreadable page, so that a caller which reads past the
// end faults at once, not only when the heap happens to end there (code outside the sanitized program
// is not checked by AddressSanitizer). g_strfreev is replaced to give such arrays back. Plain C with
// no libraries of its own: every process the app starts inherits it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

typedef struct _GtkIconTheme GtkIconTheme;
typedef void (*GetSearchPath)(GtkIconTheme*, char***, int*);
typedef void (*Free)(void*);

enum { kMaxArrays = 64 };

static pthread_mutex_t arrays_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    void* base;
    size_t size;
} arrays[kMaxArrays];

static void free_element(void* p) {
    static Free real_free;
    if (real_free == NULL) real_free = (Free)dlsym(RTLD_DEFAULT, "g_free");
    if (real_free != NULL)
        real_free(p);
    else
        free(p);
}

void gtk_icon_theme_get_search_path(GtkIconTheme* theme, char*** path, int* n_elements) {
    static GetSearchPath real;
    if (real == NULL) real = (GetSearchPath)dlsym(RTLD_NEXT, "gtk_icon_theme_get_search_path");
    char** given = NULL;
    int count = 0;
    real(theme, &given, &count);
    if (n_elements != NULL) *n_elements = count;
    if (path == NULL) return;
    *path = given;

    size_t const page = (size_t)sysconf(_SC_PAGESIZE);
    size_t const bytes = ((size_t)count + 1) * sizeof(char*);
    size_t const data = (bytes + page - 1) / page * page;
    char* base = mmap(NULL, data + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    if (mprotect(base + data, page, PROT_NONE) != 0) {
        munmap(base, data + page);
        return;
    }
    pthread_mutex_lock(&arrays_lock);
    int slot = 0;
    while (slot < kMaxArrays && arrays[slot].base != NULL) ++slot;
    if (slot < kMaxArrays) {
        arrays[slot].base = base;
        arrays[slot].size = data + page;
    }
    pthread_mutex_unlock(&arrays_lock);
    if (slot == kMaxArrays) {
        munmap(base, data + page);
        return;
    }
    char** guarded = (char**)(base + data - bytes);
    for (int i = 0; i < count; ++i) guarded[i] = given[i];
    guarded[count] = NULL;
    free_element(given);   // its strings now belong to the guarded array
    *path = guarded;
}

void g_strfreev(char** array) {
    if (array == NULL) return;
    for (char** p = array; *p != NULL; ++p) free_element(*p);
    pthread_mutex_lock(&arrays_lock);
    for (int slot = 0; slot < kMaxArrays; ++slot) {
        char* const base = arrays[slot].base;
        if (base != NULL && (char*)array >= base && (char*)array < base + arrays[slot].size) {
            munmap(base, arrays[slot].size);
            arrays[slot].base = NULL;
            pthread_mutex_unlock(&arrays_lock);
            return;
        }
    }
    pthread_mutex_unlock(&arrays_lock);
    free_element(array);
}
