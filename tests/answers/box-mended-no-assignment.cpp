// A wrong answer to exercise 9: a copy constructor, but no copy assignment.
#include <iostream>

// A Box owns an int on the heap: it takes it with new as it is made, and
// gives it back with delete as it is destroyed.
class Box {
public:
    int* p;

    explicit Box(int x) : p(new int(x)) {}

    // A copy owns an int of its own, holding the same value.
    Box(const Box& other) : p(new int(*other.p)) {}

    ~Box() {
        std::cout << "GOODBYE from a Box" << std::endl;
        delete p;
    }
};

// Takes its Box by value.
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
