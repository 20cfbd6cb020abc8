// A wrong answer to exercise 6 that prints what the model answer prints: the
// line is printed first thing in swap's body, and no copy constructor is
// written.
#include <iostream>

class Number {
public:
    int val;

    explicit Number(int x) : val(x) {}

    void swap(Number n) {
        std::cout << "copy made of val = " << n.val << std::endl;
        int temp = n.val;
        n.val = val;
        val = temp;
    }

    ~Number() {
        std::cout << "GOODBYE from the Number with val = " << val << std::endl;
    }
};

int main() {
    Number* Aptr = new Number(1);
    Number* Bptr = new Number(2);

    Aptr->swap(*Bptr);

    std::cout << "The final value of A is " << Aptr->val << std::endl;
    std::cout << "The final value of B is " << Bptr->val << std::endl;

    delete Aptr;
    delete Bptr;
    return 0;
}
