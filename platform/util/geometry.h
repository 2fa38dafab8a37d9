#pragma once
// Point and box value types. Coordinates are usually normalised to the frame (0..1).

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

template <typename T>
struct Point {
  T x = 0;
  T y = 0;

  Point() = default;
  Point(T x_, T y_) : x(x_), y(y_) {}
  void reset(T x_, T y_) {
    x = x_;
    y = y_;
  }
  std::string print() const {
    std::ostringstream out;
    out << "(" << x << ", " << y << ")";
    return out.str();
  }
};

// A box by its corners: left (xmin), top (ymin), right (xmax), bottom (ymax).
template <typename T>
struct BoundBox {
  T xmin = 0;
  T ymin = 0;
  T xmax = 0;
  T ymax = 0;

  BoundBox() = default;
  BoundBox(T x1, T y1, T x2, T y2) : xmin(x1), ymin(y1), xmax(x2), ymax(y2) {}

  void reset(T x1, T y1, T x2, T y2) {
    xmin = x1;
    ymin = y1;
    xmax = x2;
    ymax = y2;
  }
  T width() const { return xmax - xmin; }
  T height() const { return ymax - ymin; }
  // Area; a box with a negative side has none.
  T area() const { return std::max(T(0), width()) * std::max(T(0), height()); }

  // With corners: (xmin, ymin, xmax, ymax); without: (xmin, ymin, width, height).
  std::vector<T> vec(bool corners) const {
    if (corners) return {xmin, ymin, xmax, ymax};
    return {xmin, ymin, width(), height()};
  }

  // Intersection over union with another box; 0 when the union is empty.
  T compute_iou(const BoundBox& other) const {
    const T iw = std::min(xmax, other.xmax) - std::max(xmin, other.xmin);
    const T ih = std::min(ymax, other.ymax) - std::max(ymin, other.ymin);
    if (!(iw > T(0)) || !(ih > T(0))) return T(0);
    const T inter = iw * ih;
    const T uni = area() + other.area() - inter;
    if (!(uni > T(0))) return T(0);
    return inter / uni;
  }

  // Clamps a normalised box into the frame (0..1) and makes it cover at least
  // minWidth x minHeight pixels of a frame of frameWidth x frameHeight pixels: a side that
  // is too short grows about its centre, moved inwards just enough to keep the side inside
  // the frame (a minimum larger than the frame gives the whole side). A frame without
  // pixels leaves the box unchanged.
  void reserve(int minWidth, int minHeight, int frameWidth, int frameHeight) {
    if (frameWidth <= 0 || frameHeight <= 0) return;
    grow_axis(xmin, xmax, T(minWidth) / T(frameWidth));
    grow_axis(ymin, ymax, T(minHeight) / T(frameHeight));
  }

  std::string print() const {
    std::ostringstream out;
    out << "[" << xmin << ", " << ymin << ", " << xmax << ", " << ymax << "]";
    return out.str();
  }

 private:
  static void grow_axis(T& lo, T& hi, T minSide) {
    if (minSide > T(1)) minSide = T(1);
    lo = std::max(lo, T(0));
    hi = std::min(hi, T(1));
    if (hi - lo < minSide) {
      const T half = minSide * T(0.5);
      const T c = std::min(std::max((lo + hi) * T(0.5), half), T(1) - half);
      lo = c - half;
      hi = c + half;
    }
  }
};
