/* A host in miniature: defines the four runtime functions the library
 * imports (refusing every allocation), buys a ticket and gives it back. */
#include <pxalarms.h>
#include <stdio.h>

int32_t NumericArrayResize(int32_t t, int32_t d, UHandle* h, size_t n) { return (void)t, (void)d, (void)h, (void)n, 1; }
UHandle DSNewHandle(size_t size) { return (void)size, NULL; }
int32_t DSSetHandleSize(UHandle h, size_t size) { return (void)h, (void)size, 1; }
int32_t RTSetCleanupProc(int32_t (*p)(void*), void* c, int32_t m) { return (void)p, (void)c, (void)m, 0; }

int main(void)
{
    ErrorCluster error = {0, 0, NULL};
    AlarmRef ref = {0, 0, -1};
    AlarmNew__DRAVICON_pxalarms("consumer", 0, &ref, &error);
    AlarmDeleteRef__DRAVICON_pxalarms(&ref, &error);
    printf("ticket %d, status %d\n", (int)ref.ticket, (int)error.status);
    return ref.ticket == 0 && !error.status ? 0 : 1;
}
