#include "answer.h"
#include "krim8qc.h"

#include <cstdio>

int main()
{
    using namespace krim8qc;

    int identified = karvo_init();
    std::printf("              QC(ver %s, %s) for %s \n", "1.3", "2023/6/5", pac_type);
    std::printf("========================================================================================\n");
    // Testing a board whose model we cannot name would judge it against the
    // wrong sequence; the operator sets it aside instead.
    if (identified != 0) {
        std::printf("QC Test Fail(Unknown Device)!\n");
        return -1;
    }

    std::printf("\n\n");
    show_test_option();
    std::printf("\nPlease choose %s Product/Single test item, then type 'Enter' : ", pac_type);
    std::fflush(stdout);
    read_answer(stdin, &mode);

    if (mode == 1)
        return run_product_test();
    if (mode == 2)
        return run_single_test();
    return 0;
}
