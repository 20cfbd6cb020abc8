// A right answer to exercise 6, written unlike the model answer: the copy
// constructor sets val in its body, and prints the other's value.
#include <iostream>

class Number {
public:
    int val;

    explicit Number(int x) : val(x) {}

    Number(const Number& from) {
        val = from.val;
        std::cout << "copy made of val = " << from.val << std::endl;
    }

    void swap(Number n) {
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
}
