/* A host in miniature: provides the four runtime functions the library
 * imports, buys a ticket and gives it back. */
#include <pxalarms.h>
#include <stdio.h>
#include <stdlib.h>

int32_t NumericArrayResize(int32_t typeCode, int32_t numDims, UHandle* handle, size_t numElems)
{
    (void)typeCode, (void)numDims, (void)handle, (void)numElems;
    return 1;
}
UHandle DSNewHandle(size_t size)
{
    (void)size;
    return NULL;
}
int32_t DSSetHandleSize(UHandle handle, size_t size)
{
    (void)handle, (void)size;
    return 1;
}
int32_t RTSetCleanupProc(int32_t (*proc)(void*), void* context, int32_t mode)
{
    (void)proc, (void)context, (void)mode;
    return 0;
}

int main(void)
{
    ErrorCluster error = {0, 0, NULL};
    AlarmRef ref = {0, 0, -1};
    AlarmNew__DRAVICON_pxalarms("consumer", 0, &ref, &error);
    AlarmDeleteRef__DRAVICON_pxalarms(&ref, &error);
    printf("ticket %d, status %d\n", (int)ref.ticket, (int)error.status);
    return ref.ticket == 0 && !error.status ? EXIT_SUCCESS : EXIT_FAILURE;
}
