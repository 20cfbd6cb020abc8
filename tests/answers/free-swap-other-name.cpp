// A right answer to exercise 7 under another name than the model answer's.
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

// With 1 and 2, temp keeps 2, second takes 1, then first takes 2; passing one object twice leaves
// its value unchanged.
void exchange(Number* first, Number* second) {
    int temp = second->val;
    second->val = first->val;
    first->val = temp;
}

int main() {
    Number* Aptr = new Number(1);
    Number* Bptr = new Number(2);

    exchange(Aptr, Bptr);

    std::cout << "The final value of A is " << Aptr->val << std::endl;
    std::cout << "The final value of B is " << Bptr->val << std::endl;

    // The pointers still name their first objects, so this farewell shows 2 and the next shows 1.
    delete Aptr;
    delete Bptr;

    std::cout.flush();
    // Tested after the deletes, because the destructors write to std::cout too.
    if (!std::cout) {
        std::cerr << "swap_demo: cannot write to standard output" << std::endl;
        return 1;
    }
    return 0;
}
