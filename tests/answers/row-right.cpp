// A right answer to exercise 10, written unlike the model answer: the
// second is reached through arithmetic on the first's address, and main
// ends without return 0, as main may.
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
    Number* row = new Number[2]{Number(1), Number(2)};
    Number* first = row;

    first->swap(row + 1);

    std::cout << "The final value of A is " << row[0].val << std::endl;
    std::cout << "The final value of B is " << row[1].val << std::endl;

    delete[] row;
}
