// A wrong answer to exercise 10 that prints what the model answer prints:
// the original, with its two deletes swapped.
#include <iostream>

class Number {
public:
    int val;

    explicit Number(int x) : val(x) {}

    void swap(Number* n) {
        int temp = n->val;
        n->val = val;
        val = temp;
    }

    ~Number() {
        std::cout << "GOODBYE from the Number with val = " << val << std::endl;
    }
};

int main() {
    Number* Aptr = new Number(1);
    Number* Bptr = new Number(2);

    Aptr->swap(Bptr);

    std::cout << "The final value of A is " << Aptr->val << std::endl;
    std::cout << "The final value of B is " << Bptr->val << std::endl;

    delete Bptr;
    delete Aptr;

    std::cout.flush();
    if (!std::cout) {
        std::cerr << "swap_demo: cannot write to standard output" << std::endl;
        return 1;
    }
    return 0;
}
