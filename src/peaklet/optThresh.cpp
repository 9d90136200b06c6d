// Stable threshold selection for a dead region record.
//
// Notation: lo = minimum_int, hi = maximum_int, A(L) and B(L) the area and
// perimeter at level L after the running-sum step, mm the minimum margin.
// A margin below 0 counts as 0 and a NaN margin selects nothing, so that no
// level outside the record's life is ever read.
#include "optThresh.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "growRules.h"
#include "libPeaklet.h"
#include "sortPixels.h"

namespace peaklet {

using namespace utls;

namespace {

// Truncation toward zero, saturated to the int range.
int SaturatedTrunc(double x) {
  if (std::isnan(x)) return 0;
  if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(x);
}

void RunningSums(s_region* r) {
  for (int L = r->minimum_int + 1; L <= r->maximum_int; ++L) {
    r->area_hist[L] += r->area_hist[L - 1];
    r->border_hist[L] += r->border_hist[L - 1];
  }
}

bool AcceptableArea(const s_thresh_par& par, int area) {
  return par.min_size < area && area <= par.max_area_pixels;
}

void AppendThreshold(s_region* r, int threshold, int start, int margin, float variation = 0.0f) {
  s_thresh_def def = {threshold, start, margin, variation, nullptr};
  if (!r->thresholds) r->thresholds = ConsLL();
  InsLastLLf(r->thresholds, sizeof def, &def);
}

// Growth allowance D(L); false for an unknown stability method.
bool GrowthAllowance(const s_thresh_par& par, const s_region* r, int L, int& D) {
  switch (par.stability_method) {
    case 0:
      D = r->border_hist[L];
      return true;
    case 1:
      D = 2 * r->border_hist[L];
      return true;
    case 2:
      D = SaturatedTrunc(7.0 * std::sqrt(static_cast<float>(r->area_hist[L])));
      return true;
    case 3:
      D = SaturatedTrunc(14.0 * std::sqrt(static_cast<float>(r->area_hist[L])));
      return true;
    default:
      puts("oops: unknown stability method");
      return false;
  }
}

s_thresh_def* Def(void* element) {
  return static_cast<s_thresh_def*>(element);
}

// Keeps, of two overlapping neighbours, the one with the larger margin.
void SuppressOverlaps(s_LL* list) {
  void* b = FirstElmLL(list);
  while (IsElmLL(b) && !IsLastElmLL(b)) {
    void* n = NextElmLL(b);
    bool overlap =
        Def(n)->threshold <= Def(b)->start + Def(b)->margin || Def(n)->start <= Def(b)->threshold;
    if (!overlap) {
      b = n;
    } else if (Def(b)->margin < Def(n)->margin) {
      DelElmLL(b);
      b = n;
    } else {
      DelElmLL(n);
    }
  }
}

// Merges neighbours whose stable intervals touch and whose areas differ by at
// most a tenth.
void MergeNeighbours(s_region* r, s_LL* list) {
  void* b = FirstElmLL(list);
  while (IsElmLL(b) && !IsLastElmLL(b)) {
    void* n = NextElmLL(b);
    s_thresh_def* bd = Def(b);
    s_thresh_def* nd = Def(n);
    if (bd->start + bd->margin < nd->start) {
      b = n;
    } else if (0.1 * r->area_hist[bd->threshold] <
               static_cast<double>(r->area_hist[nd->threshold] - r->area_hist[bd->threshold])) {
      b = n;
    } else {
      bd->margin = nd->start + nd->margin - bd->start;
      bd->threshold = bd->start + bd->margin / 2;
      DelElmLL(n);
    }
  }
}

// Stable insertion sort of the list by threshold.
void SortByThreshold(s_LL* list) {
  void* e = FirstElmLL(list);
  while (IsElmLL(e)) {
    void* next = NextElmLL(e);
    void* pos = PrevElmLL(e);
    while (IsElmLL(pos) && Def(pos)->threshold > Def(e)->threshold) pos = PrevElmLL(pos);
    if (pos != PrevElmLL(e)) {
      UnlinkLL(e);
      if (IsElmLL(pos))
        LinkAftLL(pos, e);
      else
        LinkFirstLL(list, e);
    }
    e = next;
  }
}

// First level of the margin window starting at L: trunc(L + mm), at least L.
int WindowEnd(int L, double mm) {
  int end = SaturatedTrunc(L + mm);
  return end < L ? L : end;
}

// Level at which the area first grows by D from L, scanning from `from`; hi
// when no level below hi does.
int StableEnd(const s_region* r, int L, int from, int D) {
  const int* A = r->area_hist;
  int E = from;
  if (A[E] - A[L] < D) {
    while (E < r->maximum_int) {
      ++E;
      if (A[E] - A[L] >= D) break;
    }
  }
  return E;
}

void AppendIfAcceptable(const s_thresh_par& par, s_region* r, int threshold, int start,
                        int margin) {
  if (AcceptableArea(par, r->area_hist[threshold])) AppendThreshold(r, threshold, start, margin);
}

}  // namespace

void OriginalNMSThresholds(s_region* r, const s_thresh_par& pass) {
  const s_thresh_par par = pass;  // a copy, which the record's writes cannot alias
  if (r->area < par.min_size) return;
  RunningSums(r);
  const double mm = par.min_margin;
  if (std::isnan(mm)) return;
  const int hi = r->maximum_int;
  int prevM = -1;
  int cand = -1;
  for (int L = r->minimum_int;; ++L) {
    int L2 = WindowEnd(L, mm);
    if (L2 > hi) break;
    int D;
    if (!GrowthAllowance(par, r, L, D)) return;
    int E = StableEnd(r, L, L2, D);
    int M = E - L;
    double v = M;
    if (par.relative) {
      int mid = L + M / 2;
      v = static_cast<double>(M) / static_cast<double>(par.invert ? 255 - mid : mid);
    }
    if (v > mm && prevM <= M) {
      cand = L;
    } else if (cand >= 0) {
      AppendIfAcceptable(par, r, cand + prevM / 2, cand, prevM);
      cand = -1;
    }
    prevM = M;
    if (E >= hi) break;
  }
  if (cand >= 0) AppendIfAcceptable(par, r, cand + prevM / 2, cand, prevM);
  if (par.suppress_multiple_thresholds && r->thresholds) {
    SuppressOverlaps(r->thresholds);
    MergeNeighbours(r, r->thresholds);
  }
  if (r->thresholds) SortByThreshold(r->thresholds);
}

void IsophoteThresholds(s_region* r, const s_thresh_par& pass) {
  const s_thresh_par par = pass;  // a copy, which the record's writes cannot alias
  RunningSums(r);
  const double mm = par.min_margin;
  if (std::isnan(mm)) return;
  int d = SaturatedTrunc(mm);
  if (d <= 0) d = 1;
  const int hi = r->maximum_int;
  for (int s = r->minimum_int + 1, T = s + d / 2; s < hi - d; s += d, T += d)
    AppendIfAcceptable(par, r, T, s, d);
}

void DeltaOptThresholds(s_region* r, const s_thresh_par& pass) {
  const s_thresh_par par = pass;  // a copy, which the record's writes cannot alias
  if (r->area < par.min_size) return;
  RunningSums(r);
  const double mm = par.min_margin;
  if (std::isnan(mm)) return;
  int d = SaturatedTrunc(mm);
  int h = SaturatedTrunc(mm * 0.5);
  if (d < 0) d = h = 0;
  const int lo = r->minimum_int;
  const int hi = r->maximum_int;
  if (hi - d < lo) return;
  const int* A = r->area_hist;
  float best = -1.0f;
  int bestL = -1;
  for (int L = lo; L <= hi - d; ++L) {
    float q = static_cast<float>(A[L + d] - A[L]) / static_cast<float>(A[L + h]);
    if (q > best && par.min_size < A[L + h] && A[L + h] <= par.max_area_pixels) {
      best = q;
      bestL = L;
    }
  }
  if (best >= 0) AppendThreshold(r, bestL + h, bestL, d);
}

void AreaOverlapNMSThresholds(s_region* r, const s_thresh_par& pass) {
  const s_thresh_par par = pass;  // a copy, which the record's writes cannot alias
  if (r->area < par.min_size) return;
  const int lo = r->minimum_int;
  const int hi = r->maximum_int;
  int marg[256];
  float score[257];
  for (int L = lo; L <= hi; ++L) marg[L] = 0;
  RunningSums(r);
  const int* A = r->area_hist;
  const int* B = r->border_hist;
  const double mm = par.min_margin;

  for (int L = lo; L <= hi; ++L) {
    int D;
    if (!GrowthAllowance(par, r, L, D)) return;
    int E = hi + 1;
    if (L < hi) {
      E = L + 1;
      while (E < hi && A[E] - A[L] < D) ++E;
    }
    int M = E - L;
    int mid = (L + E) / 2;
    if (M > marg[mid]) marg[mid] = M;
  }
  for (int L = lo; L <= hi; ++L)
    score[L] = (marg[L] > mm && A[L] > par.min_size) ? static_cast<float>(marg[L] - mm) : 0.0f;
  score[hi + 1] = 0.0f;  // a score above hi counts as 0

  if (hi > lo) {
    float prev = 0.0f;
    for (int L = lo; L < hi; ++L) {
      float current = score[L];
      if (!(current >= prev && current > score[L + 1])) score[L] = 0.0f;
      prev = current;
    }
  }

  for (int L = lo;;) {
    int j = L + 1;
    if (score[L] > 0) {
      double limit_growth = (1.0 + par.min_areadiff) * A[L];
      int limit = max(A[L] + B[L], SaturatedTrunc(limit_growth));
      bool selected = false;
      for (;; ++j) {
        if (j >= hi) {
          selected = score[L] > score[j];
          break;
        }
        if (score[L] <= score[j]) break;
        if (A[j] >= limit) {
          selected = true;
          break;
        }
        score[j] = 0.0f;
      }
      if (selected && A[L] <= par.max_area_pixels)
        AppendThreshold(r, L, lo, SaturatedTrunc(score[L]));
    }
    if (j >= hi) break;
    L = j;
  }
}

namespace {

// Areas A[lo..end] of the regions record `r` is part of once its running
// sums are taken: its own below its death level, then its survivor's, and so
// on up the chain.
void ChainAreas(const s_region* r, int lo, int end, int* A) {
  for (int L = lo; L <= end; ++L) {
    while (r->parent && L >= r->maximum_int) r = r->parent;
    A[L] = r->area_hist[L <= r->maximum_int ? L : r->maximum_int];
  }
}

void VariationThresholds(s_region* r, const s_thresh_par& par) {
  const int d = par.delta;
  const int lo = r->minimum_int;
  const int top = r->parent ? r->maximum_int - 1 : 255;
  if (top < lo) return;
  const int last = min(255, top + 1);
  const int end = min(255, last + d);
  int A[256];
  double q[256];
  ChainAreas(r, lo, end, A);
  for (int L = lo; L <= last; ++L)
    q[L] = static_cast<double>(A[min(255, L + d)] - A[L]) / static_cast<double>(A[L]);
  int kept = -1;
  for (int L = lo; L <= top; ++L) {
    if (!AcceptableArea(par, A[L]) || !(q[L] <= par.max_variation)) continue;
    if (L > lo && !(q[L] < q[L - 1])) continue;
    if (L < 255 && !(q[L] <= q[L + 1])) continue;
    if (kept >= 0 && static_cast<double>(A[L] - kept) < par.min_diversity * A[L]) continue;
    kept = A[L];
    AppendThreshold(r, L, L, d, static_cast<float>(q[L]));
  }
}

}  // namespace

void SelectVariationThresholds(s_LL* regions, const s_thresh_par& pass, s_suballocator* pool) {
  const s_thresh_par par = pass;
  for (void* e = FirstElmLL(regions); IsElmLL(e); e = NextElmLL(e))
    RunningSums(static_cast<s_region*>(e));
  if (par.delta >= 1)
    for (void* e = FirstElmLL(regions); IsElmLL(e); e = NextElmLL(e))
      VariationThresholds(static_cast<s_region*>(e), par);
  void* e = FirstElmLL(regions);
  while (IsElmLL(e)) {
    void* next = NextElmLL(e);
    s_region* r = static_cast<s_region*>(e);
    if (r->parent && !r->thresholds) growing::ReleaseRecord(pool, r);
    e = next;
  }
}

void FastSetOptThresholds4StableRegion(s_region* region, const s_thresh_par& par) {
  switch (par.nms_method) {
    case 0:
      OriginalNMSThresholds(region, par);
      break;
    case 1:
      IsophoteThresholds(region, par);
      break;
    case 2:
      DeltaOptThresholds(region, par);
      break;
    case 3:
      AreaOverlapNMSThresholds(region, par);
      break;
    default:
      break;
  }
}

void FastSetOptThresholds4StableRegion(s_region* region) {
  FastSetOptThresholds4StableRegion(region, g_thresh_params);
}

}  // namespace peaklet
