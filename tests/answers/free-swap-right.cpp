// A right answer to exercise 7: the free function is static, so only its
// name finds it.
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

static void swap(Number* a, Number* b) {
    // Saved first, since the next line overwrites it; with 1 and 2, temp is 2.
    int temp = b->val;
    b->val = a->val;
    a->val = temp;
}

int main() {
    Number* Aptr = new Number(1);
    Number* Bptr = new Number(2);

    // An unqualified call from outside the class reaches the free function; the member would need
    // an object before it.
    swap(Aptr, Bptr);

    std::cout << "The final value of A is " << Aptr->val << std::endl;
    std::cout << "The final value of B is " << Bptr->val << std::endl;

    delete Aptr;
    delete Bptr;

    std::cout.flush();
    // A failed write leaves the stream in error, so one test here covers the destructors' lines
    // too.
    if (!std::cout) {
        std::cerr << "swap_demo: cannot write to standard output" << std::endl;
        return 1;
    }
    return 0;
}
