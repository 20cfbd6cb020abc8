/*
 * Prints a Box's int before and after it changes; with copying deleted, print borrows by const
 * reference and one farewell appears.
 */
#include <iostream>

class Box {
public:
    int* p;

    explicit Box(int x) : p(new int(x)) {}

    Box(const Box& other) = delete;
    Box& operator=(const Box& other) = delete;

    ~Box() {
        std::cout << "GOODBYE from a Box" << std::endl;
        delete p;
    }
};

void print(const Box& b) {
    std::cout << "The Box holds " << *b.p << std::endl;
}

int main() {
    Box a(1);
    print(a);
    *a.p = 3;
    print(a);
    return 0;
}
