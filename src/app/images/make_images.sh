#!/bin/bash
# Draws the program's embedded pictures (ImageMagick). Each is an RGBA PNG of the pixel size the
# program expects; run again only to change a picture, then commit the PNG files.
set -euo pipefail
cd "$(dirname "$0")"
img() { # name width height from to label
  local name=$1 w=$2 h=$3 from=$4 to=$5 label=$6
  local pt=$(( (h < w ? h : w) / 6 )); [ "$pt" -lt 8 ] && pt=8
  convert -size "${w}x${h}" "gradient:${from}-${to}" -alpha set \
    -fill '#ffffffcc' -gravity center -font DejaVu-Sans-Bold -pointsize "$pt" -annotate 0 "$label" \
    -define png:color-type=6 -define png:bit-depth=8 "PNG32:${name}.png"
}
img DefaultPlaylistArt 512 341 '#2b4a6f' '#0d1b2a' 'Playlist'
img DefaultAlbumArt 512 512 '#3d2b6f' '#120d2a' 'Album'
img DefaultArtistArt 512 335 '#6f2b4a' '#2a0d1b' 'Artist'
img DefaultTrackArt 512 512 '#2b6f5a' '#0d2a22' 'Track'
img PlaylistArtwork165x110px 165 110 '#2b4a6f' '#0d1b2a' 'Playlist'
img AlbumArtwork114x114px 114 114 '#3d2b6f' '#120d2a' 'Album'
img ArtistArtwork145x95px 145 95 '#6f2b4a' '#2a0d1b' 'Artist'
img GenreArtwork210x140px 210 140 '#6f5a2b' '#2a220d' 'Genre'
img Player_Button_BuyOff 96 96 '#404040' '#202020' 'Buy'
img Player_Button_BuyOn 96 96 '#9cf435' '#4a7a10' 'Buy'
img TavoIcon 512 512 '#0b6986' '#03212a' 'harbell'
img logo_velora4_190px 190 44 '#0b6986' '#03212a' 'harbell'
img Button_OnOFF_Off 240 60 '#404040' '#202020' 'OFF'
img Button_OnOFF_On 240 60 '#9cf435' '#4a7a10' 'ON'
img Player_Button_White_small_off 96 96 '#d3d3d3' '#808080' '-'
img Player_Button_White_small_on 96 96 '#ffffff' '#bbbbbb' '+'
img Player_BackgroundLower 1900 1050 '#303030' '#2b2b2b' ' '
img iconVelora 1020 1020 '#0b6986' '#03212a' 'harbell'
img Player_Button_White_Save_On 96 96 '#ffffff' '#bbbbbb' 'Save'
img Player_Button_White_Save_Off 96 96 '#d3d3d3' '#808080' 'Save'
img Player_Button_White_Open_Off 96 96 '#d3d3d3' '#808080' 'Open'
img Player_Button_White_Open_On 96 96 '#ffffff' '#bbbbbb' 'Open'
