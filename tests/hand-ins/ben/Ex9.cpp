/*
 * Prints a Box's int before and after an assignment and a later write through a.p.
 */
#include <iostream>

class Box {
public:
    int* p;

    explicit Box(int x) : p(new int(x)) {}

    Box(const Box& other) : p(other.p) {}

    // Writes into the int p already points to, so nothing is allocated.
    Box& operator=(const Box& other) {
        *p = *other.p;
        return *this;
    }

    ~Box() {
        std::cout << "GOODBYE from a Box" << std::endl;
        delete p;
    }
};

void print(Box b) {
    std::cout << "The Box holds " << *b.p << std::endl;
}

int main() {
    Box a(1);
    print(a);
    Box b(2);
    b = a;
    *a.p = 3;
    print(a);
    print(b);
    return 0;
}
